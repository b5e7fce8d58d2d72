// A link backend without a bus behind it.
#include "UnavailableLink.h"

namespace quentaris {

namespace {

// Answers each call with an error after resetting its output argument, so a caller that reuses a
// variable finds no count, string or port left from an earlier call.
class UnavailableLink final : public ILinkBackend {
 public:
  // FT_OK with a count of 0 would instead report a successful look at an empty bus.
  FtStatus DeviceCount(uint32_t& count) override {
    count = 0;
    return FT_OTHER_ERROR;
  }
  FtStatus SerialByIndex(uint32_t /*index*/, std::string& serial) override {
    serial.clear();
    return FT_DEVICE_NOT_FOUND;
  }
  FtStatus DescriptionByIndex(uint32_t /*index*/, std::string& description) override {
    description.clear();
    return FT_DEVICE_NOT_FOUND;
  }
  FtStatus Open(uint32_t /*index*/, std::unique_ptr<ILinkPort>& port) override {
    port.reset();
    return FT_DEVICE_NOT_FOUND;
  }
};

}  // namespace

std::shared_ptr<ILinkBackend> MakeUnavailableLink() { return std::make_shared<UnavailableLink>(); }

}  // namespace quentaris
