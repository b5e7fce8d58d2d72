// A scope in which the calling thread meets file permissions as an ordinary user does, also when run as root.
#pragma once

#include <linux/capability.h>

namespace quentaris::test {

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of the calling thread's effective set until the
// scope ends (capabilities belong to a thread, so other threads keep theirs). A node made unreadable then
// refuses this thread's open with EACCES, as it refuses a user without the udev rule. Without root nothing
// needs to change.
class UserFileRights {
 public:
  UserFileRights();
  ~UserFileRights();
  UserFileRights(const UserFileRights&) = delete;
  UserFileRights& operator=(const UserFileRights&) = delete;

  // False when the rights could not be dropped (the node's permissions would not be met).
  [[nodiscard]] bool Active() const { return m_Active; }

 private:
  __user_cap_data_struct m_Saved[2]{};
  bool m_Changed = false;
  bool m_Active = false;
};

}  // namespace quentaris::test
