// Decoding of a result frame: the result block ('T': numbered totals) and the
// data-point block ('X': the values the machine recorded) into the visit
// activity whose programme the login reply sent.
//
// A frame is decoded whole into temporaries first and applied only when every
// part of it could be read, so a garbled or cut frame leaves the activity as
// it was. Pure functions of text and data model; the protocol version is the
// one the frame was read under.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/settings_model/Ckelvodravodatamodels.h"

enum class ResultFrameOutcome {
    Decoded,          // data points were appended: the activity is ready to upload
    NothingToUpload,  // no such activity, or no data points in the frame
    Unreadable,       // the frame cannot be read; nothing was changed
};

struct ResultDecoding {
    ResultFrameOutcome outcome = ResultFrameOutcome::Unreadable;
    // Text reports of what was decoded, one entry per debug-memo line (the
    // desktop shows each after the time and " OUT: ").
    std::vector<std::string> report;
    std::string error;  // what could not be read, for the log
    // NothingToUpload: which of the two it was (both may hold).
    bool no_activity = false;     // the visit holds no activity of the id sent
    bool no_data_points = false;  // the frame holds no point (no block, or a count of 0)
};

// Why a result decoded to NothingToUpload, for its log line: "no data
// points", "the visit holds no such activity", or both.
std::string NothingToUploadText(const ResultDecoding& decoding);

// How far a text from the line follows the result frame's layout: "$", the
// address, 'R' and the head fields of its protocol, then the result block
// ('T', a count, that many items) and the data-point block ('X', a count,
// that many points), each optional but in this order, then the two
// checksum characters and the CR, and nothing after it. Every character but
// the markers, the letter and the CR is a hexadecimal digit. A frame's
// fields never hold a "$" or a CR.
struct ResultFrameShape {
    enum class Kind {
        Whole,   // the layout is complete, ending in its CR
        Prefix,  // every character fits, the frame is still to end
        Broken,  // a character the layout does not allow where it stands
    };
    Kind kind = Kind::Prefix;
    std::size_t at = 0;  // Broken: the position of that character
    std::string why;     // Broken: what was expected there
};
ResultFrameShape ResultFrameShapeOf(std::string_view text, int protocol_version);

// Why a result frame read from the line is not whole: "" when it follows the
// layout above to its CR and holds nothing else. Only a whole frame may be
// acknowledged: the acknowledgement tells the machine to forget the result.
std::string ResultFrameGap(std::string_view frame, int protocol_version);

// Keeps the frame as the member's last result reply, finds the visit activity
// of the member's activity_sent and decodes the frame into it.
ResultDecoding HandleResultReply(webPerson& member, const std::string& frame, int protocol_version);

// The result block alone: totals and status into the activity. False, with
// nothing changed, when the block cannot be read; a frame without a block
// changes nothing and gives true.
bool ParseResults(std::string_view frame, webTrProgActivity& activity, int protocol_version,
                  std::vector<std::string>* report = nullptr);

// The data-point block alone, appended to the activity's recorded points:
// bike-like machines (time, pulse, power doubled, cadence) and treadmills
// (time, pulse, speed in tenths, elevation from the programme's steps).
ResultFrameOutcome ParseDataPoints(std::string_view frame, webTrProgActivity& activity,
                                   std::vector<std::string>* report = nullptr);
ResultFrameOutcome ParseTreadmillDataPoints(std::string_view frame, webTrProgActivity& activity);
