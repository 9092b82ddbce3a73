// A gym's day as its machines and its server live it, for the end-to-end
// tests of the programs: riders at bikes behind data boxes (their frames
// built for any address and card) and the server's board of their visits,
// which shows a ride done from the moment it got a result of it, as the real
// one does, so a result judged afresh after a kill lands on the next ride.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/engine/GymServerScript.h"
#include "tests/support/engine/MachineLine.h"
#include "tests/support/https/LocalHttpsServer.h"

namespace gymday {

inline const std::string kResultTail = "01T02080012330078X02001E78325A003C7A345800\r";


inline std::string ExerciseTarget(int id) { return "mach-api/visits_activities/" + std::to_string(id) + "/"; }

inline int ExerciseOf(const std::string& target) {
    const std::string prefix = "mach-api/visits_activities/";
    return target.rfind(prefix, 0) == 0 ? std::atoi(target.c_str() + prefix.size()) : 0;
}

inline int AveragePulseIn(const nlohmann::json& value) {
    if (value.is_object()) {
        if (const auto found = value.find("avg_hr"); found != value.end() && found->is_number_integer()) {
            return found->get<int>();
        }
    }
    if (value.is_structured()) {
        for (const auto& child : value) {
            if (const int pulse = AveragePulseIn(child); pulse >= 0) {
                return pulse;
            }
        }
    }
    return -1;
}

inline int AveragePulseOf(const std::string& body) { return AveragePulseIn(nlohmann::json::parse(body, nullptr, false)); }

// A card as the machine sends it: the server's rfid number byte-reversed.
inline std::string OnTheLine(const std::string& card) {
    std::string wire;
    for (std::size_t at = card.size(); at >= 2; at -= 2) {
        for (const char c : card.substr(at - 2, 2)) {
            wire += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return wire;
}

// A rider: a member at a bike (its address on its data box's port), her
// visit's rides and the pulse of her result.
struct Rider {
    gym::Member Member;
    std::size_t Port = 0;
    std::string Address;  // two digits
    std::vector<int> Rides;
    int Pulse = 0;

    std::string Login() const { return "$" + Address + "L20" + OnTheLine(Member.Card) + "0100\r"; }
    std::string ReplyHead() const { return "$" + Address + "P20" + OnTheLine(Member.Card); }
    std::string Result(int pulse) const {
        return machine::WithAveragePulse("$" + Address + "R20" + OnTheLine(Member.Card) + kResultTail, pulse);
    }
    std::string AckHead() const { return "$" + Address + "A20" + OnTheLine(Member.Card); }
};

// Lines that came on a port, from its machine end.
inline bool HasLineStarting(machine::MachineLine& line, const std::string& head) {
    for (const std::string& got : line.Lines()) {
        if (got.rfind(head, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The server's board of the riders' visits; every request as it arrives.
class Board {
public:
    explicit Board(LocalHttpsServer& server) : server_(server) {
        server_.OnRequest([this](const RecordedRequest& request) { Arrived(request); });
    }
    // The programs may still be sending (their machines' events) as a test
    // ends: no request reaches a board that is gone.
    ~Board() { server_.OnRequest({}); }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Her visit from now on, its rides all to do; every PUT of them taken.
    void Visits(const Rider& rider) {
        std::scoped_lock lock(mutex_);
        const gym::Member& member = rider.Member;
        server_.SetAnswer("GET", gym::UserTarget(member), {200, "[" + gym::MemberObject(member) + "]"});
        server_.SetAnswer("GET", gym::TrainingsTarget(member), {200, gym::TrainingsAnswer()});
        for (const int ride : rider.Rides) {
            owner_[ride] = member.Id;
            server_.SetAnswer("PUT", ExerciseTarget(ride), {200, R"({"id":)" + std::to_string(ride) + "}"});
        }
        server_.SetAnswer("PUT", gym::VisitTarget(member), {200, R"({"id":)" + std::to_string(member.VisitId) + "}"});
        riders_[member.Id] = rider;
        ShowLastVisit(member.Id);
    }

    // A program's run begins: PUTs are counted by run from now on.
    void NextRun() {
        std::scoped_lock lock(mutex_);
        ++run_;
    }

    std::vector<int> RunsOfPuts(const std::string& target) {
        std::scoped_lock lock(mutex_);
        return putRuns_[target];
    }

    std::size_t Arrivals() {
        std::scoped_lock lock(mutex_);
        return arrivals_.size();
    }
    std::chrono::steady_clock::time_point ArrivalAt(std::size_t at) {
        std::scoped_lock lock(mutex_);
        return arrivals_.at(at);
    }
    // When the first PUT of this target at or after `since` arrived.
    std::optional<std::chrono::steady_clock::time_point> FirstPut(const std::string& target,
                                                                 std::chrono::steady_clock::time_point since) {
        std::scoped_lock lock(mutex_);
        for (const auto& [putTarget, at] : putsAt_) {
            if (putTarget == target && at >= since) {
                return at;
            }
        }
        return std::nullopt;
    }

private:
    // Under mutex_.
    void ShowLastVisit(int memberId) {
        const Rider& rider = riders_.at(memberId);
        nlohmann::json visit = nlohmann::json::parse(gym::VisitWithBikeExercises(rider.Member, rider.Rides));
        for (auto& activity : visit["activities"]) {
            if (done_.count(activity["id"].get<int>()) != 0) {
                activity["status"] = "F";
            }
        }
        server_.SetAnswer("GET", gym::LastVisitTarget(rider.Member), {200, "[" + visit.dump() + "]"});
    }

    void Arrived(const RecordedRequest& request) {
        std::scoped_lock lock(mutex_);
        arrivals_.push_back(std::chrono::steady_clock::now());
        if (request.Method != "PUT") {
            return;
        }
        putRuns_[request.Target].push_back(run_);
        putsAt_.emplace_back(request.Target, arrivals_.back());
        if (const int ride = ExerciseOf(request.Target); ride != 0 && owner_.count(ride) != 0) {
            done_.insert(ride);
            ShowLastVisit(owner_.at(ride));
        }
    }

    LocalHttpsServer& server_;
    std::mutex mutex_;
    std::map<int, Rider> riders_;  // by member id
    std::map<int, int> owner_;     // ride -> member id
    std::set<int> done_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::map<std::string, std::vector<int>> putRuns_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> putsAt_;
    int run_ = 0;
};

}  // namespace gymday
