// The engine's model of the server's gym data: members with their cards and
// mails, training programmes, visits, activities, their settings, steps and
// recorded data points. Main thread only; no record carries a lock.
//
// Ownership follows the records: a member owns its programme, visit, cards and
// mails; a programme or visit owns its activities; an activity its settings; a
// settings record its steps and data points. Copies are deep, except that the
// "settings" object a visit answer gave is shared (read-only) between copies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/datetime/DateTime.h"
#include "platform/json/Json.h"

// A machine's manufacturer number in the machines list: a login takes only
// activities of this manufacturer.
inline constexpr int kMachineManufacturer = 5;

// Machine families by the second character of the machine type.
inline constexpr int kFamilyBike = 1;
inline constexpr int kFamilyTreadmill = 2;
inline constexpr int kFamilyCrossTrainer = 3;
inline constexpr int kFamilyRecumbentBike = 4;
inline constexpr int kFamilyUpperBody = 5;
inline constexpr int kFamilyStepper = 6;
// The family of that character; 0 for any other character.
int MachineFamilyOf(char machine_type_char);

// One programme step or one recorded data point.
class webTrprogSet {
public:
    int hr = 0;
    int update = 0;                 // machine step "update"; treadmill "up_inc_speed"
    double up_inc_elevation = 0;
    double rpm_or_speed = 0;
    double res_or_elevation = 0;
    int time = 0;                   // step duration or data-point time
    double rate = 0;                // stepper step "rate"
};

// Settings and results of one activity.
class webTrprogSettings {
public:
    webTrprogSettings();
    webTrprogSettings(const webTrprogSettings& other);
    webTrprogSettings& operator=(const webTrprogSettings&) = delete;

    std::wstring units;
    int pofm = 0;
    int data_point_count = 0;
    bool HR_abort = false;
    int total_calories = 0;
    int total_distance = 0;
    int avg_hr = 0;
    int max_hr = 0;
    std::vector<std::unique_ptr<webTrprogSet>> steps;
    std::vector<std::unique_ptr<webTrprogSet>> data_points;
    SharedJsonNode settings_node;   // never null; an empty object when nothing was stored
    int measure_interval = 0;
    int time_in_zone = 0;
    int target_hr = 0;
    int starting_watt = 0;
    int avg_watt = 0;
    int avg_rpm = 0;

    void SetUnits(std::wstring text) { units = std::move(text); }
    // Shares the node (the one held before is released).
    void SetSettingsNode(SharedJsonNode node);
    int TotalStepTime() const;
    // res_or_elevation of the step that covers the elapsed time; 0 past the
    // last step or without steps.
    double StepValueAt(int elapsed) const;
};

// One activity of a programme or of a visit.
class webTrProgActivity {
public:
    webTrProgActivity() = default;
    webTrProgActivity(const webTrProgActivity& other);
    webTrProgActivity& operator=(const webTrProgActivity&) = delete;

    std::wstring activity_name;
    int activity = 0;
    int id = 0;
    int training_activity = 0;
    std::wstring status;
    int activity_type = 0;
    std::unique_ptr<webTrprogSettings> settings;
    std::wstring start_time;
    int machine_id = 0;
    int manufacturer = 0;

    void SetName(std::wstring text) { activity_name = std::move(text); }
    void SetStatus(std::wstring text) { status = std::move(text); }
    // start_time := UtcTimeText of the current time.
    void StampStartTime();
};

using ActivityList = std::vector<std::unique_ptr<webTrProgActivity>>;

// One training programme of the day.
class webTrProg {
public:
    webTrProg() = default;
    webTrProg(const webTrProg& other);
    webTrProg& operator=(const webTrProg&) = delete;

    std::wstring name;
    bool active = false;
    bool current = false;
    int id = 0;
    int training_category = 0;
    int facility = 0;
    bool fast_mode = false;
    ActivityList activities;

    void SetName(std::wstring text) { name = std::move(text); }
};

// One visit.
class webVisit {
public:
    webVisit() = default;
    webVisit(const webVisit& other);
    webVisit& operator=(const webVisit&) = delete;

    int id = 0;
    int visit_type = 0;
    int facility = 0;
    int user = 0;
    TDateTime login = 0;
    TDateTime logout = 0;           // 0 while the visit is open
    std::wstring login_text;        // as the server gave it
    int training_program = 0;
    ActivityList activities;

    // Server time texts (UTC) into local login/logout; throw on an unreadable text.
    void SetLogin(const std::wstring& text);
    void SetLogout(const std::string& text);
};

// True when no activity of the visit is "N" or "S".
bool AllActivitiesDone(const webVisit& visit);

// One card of a member.
class WebCard {
public:
    int card_type = 1;
    std::wstring expiry_date;       // local date-time text; "0" = none
    int id = 0;
    std::string rfid_number;

    void SetExpiryDate(const std::wstring& text);
    void SetRfidNumber(std::string text) { rfid_number = std::move(text); }
};

// One message to a member (never copied).
class WebMail {
public:
    WebMail() = default;
    WebMail(const WebMail&) = delete;
    WebMail& operator=(const WebMail&) = delete;

    int id = 0;
    std::string subject;
    std::wstring body;
    std::string sender_fullname;
    TDateTime sent_at = 0;
    TDateTime read_at = 0;

    void SetSubject(std::string text) { subject = std::move(text); }
    void SetBody(std::wstring text) { body = std::move(text); }
    void SetSenderFullname(std::string text) { sender_fullname = std::move(text); }
    void SetSentAt(const std::string& text);
    void SetReadAt(const std::string& text);
};

// One member being served at one machine.
class webPerson {
public:
    webPerson() = default;
    webPerson(const webPerson& other);
    webPerson& operator=(const webPerson&) = delete;
    ~webPerson();

    std::wstring first_name;
    std::wstring last_name;
    int id = 0;
    bool is_active = false;
    TDateTime membership_end_date = 0;
    bool on_hold = false;
    bool has_start_time = false;
    bool has_end_time = false;
    TDateTime start_time = 0;
    TDateTime end_time = 0;
    int visits_left = -1;
    int max_hr = 0;
    int weight = 60000;             // grams
    int age = 30;
    int logged_card_id = 0;
    // Where in `cards` the card the login matched by its number stands (-1:
    // none). Servers send ids null, 0 or twice, so the id cannot find it.
    int logged_card_index = -1;
    int personal_trainer = 0;
    std::unique_ptr<webTrProg> current_program;
    std::vector<std::unique_ptr<webTrProg>> programs;
    std::unique_ptr<webVisit> current_visit;
    std::vector<std::unique_ptr<webVisit>> visits;
    std::vector<std::unique_ptr<WebMail>> mails;
    std::vector<std::unique_ptr<WebCard>> cards;
    std::string login_frame;
    std::string result_frame;
    std::string machine_address;
    std::string frame_field;
    std::string machine_type;
    std::string last_reply;
    TDateTime read_time = 0;
    bool no_program = false;
    int activity_sent = 0;
    std::string frame_field_v3 = "0";
    int machine_family = 0;

    void SetFirstName(std::wstring text) { first_name = std::move(text); }
    void SetLastName(std::wstring text) { last_name = std::move(text); }
    // Server time texts; throw on an unreadable text. "null" or an empty text
    // means none (a date of birth that is none keeps the age).
    void SetMembershipEndDate(const std::wstring& text);
    void SetMembershipStartTime(const std::wstring& text);
    void SetMembershipEndTime(const std::wstring& text);
    void SetAgeFromBirthDate(const std::wstring& text);

    // Machine fields from the login frame (positions follow the protocol
    // version the frame was read under). False when the frame is too short
    // for a field: the fields before it stay set, the rest keep their values.
    bool SetLoginFrame(const std::string& frame, int protocol_version);

    // The card at logged_card_index; none when that is no place in `cards`.
    WebCard* FindLoggedCard() const;
    webTrProgActivity* FindVisitActivity(int visit_activity_id) const;
    bool HasProgramForMachine() const;
};
