// Both memories of a folder of kept results at their bounds, as a month of
// classes leaves them: 10,000 visit activities taken in the last month and
// 10,000 identities acknowledged in the last day, written as snapshots
// before a spool starts on the folder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/kept_results/AcknowledgedFile.h"
#include "engine/kept_results/AcknowledgedResults.h"
#include "engine/kept_results/KeptFolder.h"
#include "engine/kept_results/TakenLast.h"
#include "engine/server/UploadStep.h"

// Both memories' bounds of entries.
inline constexpr std::size_t kSeededEntries = 10000;

inline void SeedMemories(const std::filesystem::path& folder) {
    // A frame no machine of a benchmark sends.
    const std::string frame = "$01R204D3C2B1A01T02080012330078X02001E78325A003C7A345800\r";
    const std::int64_t now = WallClockMs();
    kept::TakenMap taken;
    kept::AcknowledgedState acknowledged;
    for (std::size_t i = 0; i < kSeededEntries; ++i) {
        const std::int64_t takenAt = now - static_cast<std::int64_t>(i) * 250 * 1000;  // a month
        taken["primary " + std::to_string(100000 + i) + "/"] =
            kept::Taken{static_cast<std::uint64_t>(takenAt) * 1000, takenAt};
        const std::int64_t acknowledgedAt = now - static_cast<std::int64_t>(i) * 8 * 1000;  // a day
        acknowledged.Identities[AcknowledgedResults::Identity("seed" + std::to_string(i % 40), "0101",
                                                              frame + std::to_string(i))] =
            kept::Taken{0, acknowledgedAt};
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    kept::WriteAt(fd, kept::kTakenFile, kept::EncodeTaken(taken), why);
    kept::WriteAt(fd, kept::kAcknowledgedFile, kept::EncodeAcknowledged(acknowledged), why);
    ::close(fd);
}
