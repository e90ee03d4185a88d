// The machine-wide single-instance lock.
//
// Windows: a named mutex "Global\\" + name, created owned. Linux: an exclusive
// flock on <lockDirectory>/<name>.lock in a root-only directory. Either way the
// lock lives as long as the FileMutex (keep it for the whole process) and the
// operating system drops it when the process ends, however it ends.
#pragma once

#include <memory>
#include <string>

namespace zulProcessMutex {

inline constexpr std::string_view kGlobalPrefix = "Global\\";

class FileMutex {
 public:
  explicit FileMutex(std::string name);
  ~FileMutex();
  FileMutex(const FileMutex&) = delete;
  FileMutex& operator=(const FileMutex&) = delete;

  // True: this process now holds the lock. False: another process holds it.
  // Any other failure is raised with the system's error. Name gains the
  // "Global\\" prefix here when it lacks it.
  bool CheckAndLock();

  std::string Name;
  // Linux only: where the lock file lives (root-only; made when missing).
  std::string LockDirectory;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The name with the "Global\\" prefix (unchanged when it already has it).
std::string WithGlobalPrefix(std::string name);

}  // namespace zulProcessMutex
