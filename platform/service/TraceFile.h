// The service's trace files ("log.txt", "svclog.txt") in the trace folder
// ($KELVO_TRACE_FOLDER, default /var/log/kelvo-quintar). A file is written
// only when the folder exists (it is never created); it is opened for
// appending, created when missing, and never through a symbolic link or into
// anything but a regular file. Lines end in CR LF, as the files always had.
#pragma once

#include <string>
#include <string_view>

namespace svc {

// The variable that names the trace folder.
inline constexpr const char* kTraceFolderVariable = "KELVO_TRACE_FOLDER";

std::string TraceFolder();

class TraceFile {
public:
    // Opens "<trace folder>/<fileName>"; a failure leaves the object closed,
    // and every write then does nothing.
    explicit TraceFile(std::string_view fileName);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // Appends the text and CR LF in one write.
    void WriteLine(std::string_view text);
    void Close();

private:
    int fd_ = -1;
};

}  // namespace svc
