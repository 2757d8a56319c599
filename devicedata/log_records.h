#pragma once
// The log records written by this process from the moment a LogRecords is
// created, split into their parts. For the device-data tests only.

#include <string>
#include <vector>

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

    std::vector<LogRecord> Read() const;

private:
    size_t start_;
};

// Splits "<date> <time> [pid.tid] LL: tag: message"; the tag is what stands
// before the first ": " after the letters (tags hold "::", never ": ").
LogRecord ParseLogLine(const std::string& line);
