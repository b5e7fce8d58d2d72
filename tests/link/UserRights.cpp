// Dropping and restoring the calling thread's capabilities that bypass file permissions.
#include "UserRights.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace quentaris::test {

namespace {

// Clears these capabilities from the thread's effective set on construction and puts the saved
// sets back on destruction. A thread without root is left alone and counts as active at once.
constexpr unsigned kBypass[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

bool CapGet(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool CapSet(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: the calling thread
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

UserFileRights::UserFileRights() {
  if (::geteuid() != 0) {
    m_Active = true;
    return;
  }
  if (!CapGet(m_Saved)) return;
  __user_cap_data_struct dropped[2] = {m_Saved[0], m_Saved[1]};
  // Each word holds 32 capabilities: number 1 is bit 1 of word 0. The permitted set stays, which
  // lets the destructor raise them again.
  for (unsigned cap : kBypass) dropped[cap / 32].effective &= ~(1u << (cap % 32));
  m_Changed = CapSet(dropped);
  m_Active = m_Changed;
}

UserFileRights::~UserFileRights() {
  if (m_Changed) CapSet(m_Saved);
}

}  // namespace quentaris::test
