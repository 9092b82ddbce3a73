// "Save log": the Debug page's memos written to their log files by bare name
// (so in the current folder), each file replaced. Every file is tried; a
// file that cannot be written does not keep the others from being saved.
#pragma once

#include <string>
#include <vector>

struct LogFileContent {
    std::string FileName;
    std::vector<std::wstring> Lines;
};

inline constexpr const char* kSerialPortLogFile = "Log_serial_port.txt";
inline constexpr const char* kServerDataLogFile = "Log_dravo_data.txt";
inline constexpr const char* kFoundPortsLogFile = "Log_found_serial_ports.txt";
inline constexpr const char* kFoundMachinesLogFile = "Log_found_machines.txt";

// Writes each file as UTF-8, one line per memo line ending in "\n". Returns
// one text per file that could not be written, naming it and saying why.
std::vector<std::wstring> SaveLogFiles(const std::vector<LogFileContent>& files);
