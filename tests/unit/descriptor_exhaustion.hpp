// Takes every free descriptor of the test process for a while (for tests at the descriptor limit).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace teskel::testing {

/// While alive, opening any descriptor fails with EMFILE: the soft limit is lowered to just above
/// the highest descriptor in use and every free number below it is taken. Restores both at the end.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest_in_use() + 16);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  ~DescriptorsExhausted() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static int highest_in_use() {
    int highest = 2;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return 1024;
    while (const dirent* entry = ::readdir(listing)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > highest) highest = fd;
    }
    ::closedir(listing);
    return highest;
  }

  struct rlimit saved_ {};
  std::vector<int> taken_;
};

}  // namespace teskel::testing
