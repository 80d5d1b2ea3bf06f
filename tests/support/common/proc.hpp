#pragma once
// Looking at processes through /proc, without stopping or signalling them. A process
// that is gone (or ends while it is read) reads as empty, never as an exception.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferry::test {

// The fields of /proc/PID/stat after the command name: [0] state, [1] parent, [2] process
// group, ... [11] user time, [12] system time (in clock ticks). Empty when gone.
std::vector<std::string> StatFields(pid_t pid);
char StateOf(pid_t pid);   // 'Z' for a zombie, 0 when gone
pid_t ParentOf(pid_t pid);  // 0 when gone
pid_t GroupOf(pid_t pid);   // 0 when gone
// User plus system time so far, in seconds; 0 when gone.
double CpuSeconds(pid_t pid);
// The processes whose parent is this one (zombies included).
std::vector<pid_t> ChildrenOf(pid_t parent);
// Entries of /proc/PID/fd, and of /proc/PID/task.
int DescriptorsOf(pid_t pid);
// What each open descriptor of the process is, by number: the link text of
// /proc/PID/fd/N ("socket:[123]", "anon_inode:[pidfd]", a path). Empty when gone.
std::map<int, std::string> DescriptorTargets(pid_t pid);
int ThreadsOf(pid_t pid);
// This process's open descriptors, without the one that lists them.
int OwnDescriptors();
// The text after "FIELD:" of the line of /proc/PID/status that starts so, blanks
// included; empty when there is none.
std::string StatusField(pid_t pid, const std::string& field);
// The number of such a line in /proc/PID/status (or another file of /proc/PID written the
// same way, e.g. "smaps_rollup"), in kB as the kernel gives it; nullopt when there is none.
std::optional<long> StatusKb(pid_t pid, const std::string& field, const std::string& file = "status");
// A NUL-separated list (cmdline, environ) as its items.
std::vector<std::string> SplitNul(const std::string& s);
// Whether a socket in one /proc TCP table (e.g. "/proc/thread-self/net/tcp",
// "/proc/PID/net/tcp6") listens on the port; seen without connecting.
bool TcpTableListens(const std::string& table, int port);

}  // namespace ferry::test
