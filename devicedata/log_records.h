#pragma once
// The records a device-data test causes, read back from a real log file and
// split into their parts. Each LogRecords starts this process's logging at
// Verbose in a namespace of its own and ends it when it goes away, so records
// of one test never reach another's.

#include <memory>
#include <string>
#include <vector>

namespace testsupport {
class LogCapture;
}

struct LogRecord {
    std::string line;     // the whole record line, without CR LF
    std::string letters;  // level letters, e.g. " D", ".W"
    std::string tag;      // the cleaned tag without its ": ", or ""
    std::string message;
};

class LogRecords {
public:
    LogRecords();
    ~LogRecords();
    LogRecords(const LogRecords&) = delete;
    LogRecords& operator=(const LogRecords&) = delete;

    // The records written since construction, without the logger's own
    // session lines.
    std::vector<LogRecord> Read() const;

private:
    std::unique_ptr<testsupport::LogCapture> capture_;
};

// Splits "<date> <time> [pid.tid] LL: tag: message"; the tag is what stands
// before the first ": " after the letters (tags hold "::", never ": ").
LogRecord ParseLogLine(const std::string& line);
