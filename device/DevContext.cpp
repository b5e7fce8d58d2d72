// Start values of the context, as each unit gives its globals at program start.
#include "DevContext.h"

#include "DevUtils.h"

namespace quentaris {

TContext::TContext()
    : LoadBuf(0x40000, 0), ImageBuf(0x40000, 0), Type2Buf(0x10000, 0), Type3Buf(512, 0), Type4Buf(0x31E00, 0) {
  ResetDeviceInfo(*this);
  SelectSensorType(*this, 1);
}

}  // namespace quentaris
