#include "devicedata/log_records.h"

#include "logging/nv_zel_log.h"

// TEMPORARY: captures records in memory until the logger lands.
#include <windows.h>
#include <cstdarg>
#include <cwchar>
static std::vector<std::string> g_stubLog;
void NvZelLog_WriteTaggedW(int32_t level, const char* tag, const wchar_t* format, ...) {
    wchar_t buf[2048];
    va_list a; va_start(a, format); vsnwprintf(buf, 2048, format, a); va_end(a);
    char n[4096]; WideCharToMultiByte(CP_UTF8,0,buf,-1,n,4096,0,0);
    const char* letters = level==3?".W":level==5?" D":"  ";
    g_stubLog.push_back(std::string("2024-01-01 00:00:00.000 [0001.0001] ")+letters+": "+tag+": "+n);
}

LogRecords::LogRecords() : start_(g_stubLog.size()) {}
LogRecords::~LogRecords() = default;

std::vector<LogRecord> LogRecords::Read() const {
    std::vector<LogRecord> records;
    for (size_t i = start_; i < g_stubLog.size(); ++i) records.push_back(ParseLogLine(g_stubLog[i]));
    return records;
}

LogRecord ParseLogLine(const std::string& line) {
    LogRecord record;
    record.line = line;
    const size_t bracket = line.find("] ");
    if (bracket == std::string::npos || line.size() < bracket + 6) return record;
    record.letters = line.substr(bracket + 2, 2);
    const std::string rest = line.substr(bracket + 6);
    const size_t colon = rest.find(": ");
    if (colon == std::string::npos) {
        record.message = rest;
    } else {
        record.tag = rest.substr(0, colon);
        record.message = rest.substr(colon + 2);
    }
    return record;
}
