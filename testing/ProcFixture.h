#pragma once

// The process files of a temporary root: <root>/proc/<pid>/{cmdline,status,
// comm} from a table, or <root>/proc as a link to the system's /proc.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace FSpace::Testing {

class ProcFixture {
public:
    explicit ProcFixture(const std::string& root) : m_proc(root + "/proc") {}

    struct Process {
        std::string pid;
        std::string cmdline;  // NUL-separated, as the kernel writes it
        uid_t realUid = 0;
        uid_t effectiveUid = 0;
        std::string comm;
        char state = 'S';
    };
    bool add(const Process& process) const
    {
        const std::string dir = m_proc + "/" + process.pid;
        std::error_code error;
        std::filesystem::create_directories(dir, error);
        const std::string status = "Name:\t" + process.comm + "\nState:\t" + std::string(1, process.state) +
                                   " (sleeping)\nPid:\t" + process.pid + "\nUid:\t" + std::to_string(process.realUid) +
                                   "\t" + std::to_string(process.effectiveUid) + "\t" +
                                   std::to_string(process.effectiveUid) + "\t" +
                                   std::to_string(process.effectiveUid) + "\n";
        return !error && write(dir + "/cmdline", process.cmdline) && write(dir + "/status", status) &&
               write(dir + "/comm", process.comm + "\n");
    }
    // The system's processes instead of a table.
    bool linkSystem() const
    {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(m_proc).parent_path(), error);
        std::filesystem::create_directory_symlink("/proc", m_proc, error);
        return !error;
    }

private:
    static bool write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
        return static_cast<bool>(out);
    }

    std::string m_proc;
};

}  // namespace FSpace::Testing
