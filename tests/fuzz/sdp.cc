// Session descriptions arrive from uploaders and other nodes in offers and
// answers. Whatever is refused must be refused with a text; whatever is read
// must hold what the transports rely on, and the answer the node writes for
// it must read back with its data section in the same place.
#include "fuzz_check.h"
#include "rtc/sdp.h"

using namespace zb::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = parseDescription(fuzzText(data, size));
  if (!read.ok()) {
    FUZZ_CHECK(!read.error().text().empty());
    return 0;
  }
  const RemoteDescription& d = read.value();
  FUZZ_CHECK(!d.iceUfrag.empty() && !d.icePwd.empty());
  FUZZ_CHECK(!d.fingerprints.empty());
  FUZZ_CHECK(d.dataSection < d.sections.size());

  LocalDescription answer;
  answer.iceUfrag = "ufrag";
  answer.icePwd = "password-of-twenty-two";
  answer.setup = DtlsSetup::Active;
  answer.sections = d.sections;
  answer.dataSection = d.dataSection;
  answer.bundled = d.bundled;
  answer.legacySctp = d.legacySctp;
  answer.candidates = d.candidates;
  auto again = parseDescription(writeDescription(answer));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().dataSection == d.dataSection);
  FUZZ_CHECK(again.value().sections.size() == d.sections.size());
  FUZZ_CHECK(again.value().legacySctp == d.legacySctp);
  FUZZ_CHECK(again.value().candidates.size() == d.candidates.size());
  return 0;
}
