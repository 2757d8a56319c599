/*
 * Captures this process's log for the lifetime of a LogRecords. Read flushes the logger, parses
 * the captured lines one by one and leaves out blank and session lines.
 */
#include "devicedata/log_records.h"

#include "testsupport/log_capture.h"

LogRecords::LogRecords() : capture_(std::make_unique<testsupport::LogCapture>()) { capture_->Start(NvZelLogging::Verbose); }

// Defined here, where LogCapture is a complete type, as unique_ptr needs to delete it.
LogRecords::~LogRecords() = default;

std::vector<LogRecord> LogRecords::Read() const {
    NvZelLog_Flush();
    std::vector<LogRecord> records;
    for (const std::string& line : capture_->Lines()) {
        if (line.empty()) continue;
        LogRecord record = ParseLogLine(line);
        // The start line of the session is the logger's, not the test's.
        if (record.tag.empty() && record.message.rfind("***", 0) == 0) continue;
        records.push_back(std::move(record));
    }
    return records;
}

LogRecord ParseLogLine(const std::string& line) {
    LogRecord record;
    record.line = line;
    const size_t bracket = line.find("] ");
    // The 6 covers "] ", two letters and ": ". A shorter line keeps its text in line alone.
    if (bracket == std::string::npos || line.size() < bracket + 6) return record;
    record.letters = line.substr(bracket + 2, 2);
    const std::string rest = line.substr(bracket + 6);
    const size_t colon = rest.find(": ");
    // A session line may hold ": " too. Testing for "***" keeps its tag empty, which Read relies
    // on to drop it.
    if (colon == std::string::npos || rest.compare(0, 3, "***") == 0) {
        record.message = rest;
    } else {
        record.tag = rest.substr(0, colon);
        record.message = rest.substr(colon + 2);
    }
    return record;
}
