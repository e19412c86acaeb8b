/*
 * Turns the text of a peer's session description into a RemoteDescription, and a LocalDescription
 * back into text. Reading goes in two passes: parseLines files attributes under the session or the
 * latest m= section, then parseDescription picks the first data-channel section and fills its gaps
 * from the session level or from defaults. A malformed candidate or port number fails the whole
 * read, whichever section holds it, while unknown attributes are skipped. Writing walks the
 * sections in order, giving the data section in full and each other one as a rejected stub.
 */
#include "rtc/sdp.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <set>

#include "base/hex.h"
#include "platform/net.h"

namespace zb::rtc {

namespace {

// The streams each direction may use; matches what the SCTP layer asks for.
constexpr int kSctpStreams = 1024;

// Splits on runs of spaces and tabs, so no field is empty and blank input gives an empty list. The
// views point into s, which must outlive them; mediaLine also uses that to find a field's offset.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  // from_chars stops at the first character it can't use, so the end check is what refuses
  // trailing text. For a 16-bit T, "5000" gives 5000, while "5000x", "+5", "" and "65536" all give
  // nullopt, the last through ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string quoted(std::string_view s) {
  constexpr std::size_t kMax = 80;
  std::string out = "\"";
  out += s.substr(0, kMax);
  if (s.size() > kMax) out += "...";
  out += "\"";
  return out;
}

std::optional<Digest> parseFingerprintValue(std::string_view v) {
  Digest d{};
  // Each byte takes two hex digits, and all but the first have a colon in front: a 32-byte digest
  // needs 32 * 3 - 1 = 95 characters. Checking the exact length first keeps every index below in
  // range.
  if (v.size() != d.size() * 3 - 1) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i > 0 && v[i * 3 - 1] != ':') return std::nullopt;
    auto byte = hexDecode(v.substr(i * 3, 2));
    if (!byte) return std::nullopt;
    d[i] = (*byte)[0];
  }
  return d;
}

// Attributes that may appear at session level and be overridden per section.
struct TransportAttributes {
  std::string ufrag;
  std::string pwd;
  std::vector<Digest> fingerprints;
  std::optional<DtlsSetup> setup;
};

struct Section {
  MediaLine line;
  std::uint16_t port = 0;
  TransportAttributes transport;
  // Left unset when the attribute is absent, so parseDescription can tell that apart from a given
  // value and apply its default.
  std::optional<std::uint16_t> sctpPort;
  std::optional<std::uint64_t> maxMessageSize;
  std::vector<IceCandidate> candidates;
  std::vector<IceCandidate> namedCandidates;
  bool endOfCandidates = false;
};

// Multicast DNS names: labels of letters, digits and hyphens, the last one
// "local" in any case.
bool isLocalName(std::string_view s) {
  constexpr std::string_view kSuffix = ".local";
  constexpr std::size_t kMaxName = 253;
  constexpr std::size_t kMaxLabel = 63;
  if (s.size() <= kSuffix.size() || s.size() > kMaxName) return false;
  if (toLowerAscii(s.substr(s.size() - kSuffix.size())) != kSuffix) return false;
  std::size_t label = 0;
  for (char ch : s.substr(0, s.size() - kSuffix.size())) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') {
      if (++label > kMaxLabel) return false;
    } else {
      return false;
    }
  }
  // A dot right before the suffix, as in "a..local", leaves label at 0 and is refused here.
  return label > 0;
}

// What a well-formed candidate line is to this stack.
enum class CandidateUse { Usable, Named, Skipped };

// Reads a candidate line; an error when it is malformed.
Result<CandidateUse> parseCandidate(std::string_view value, IceCandidate* c) {
  auto f = fields(value);
  Error bad = makeError("malformed candidate line " + quoted(value));
  // The fields run foundation, component, transport, priority, address, port, "typ", type, then
  // name and value pairs. Syntax is checked before use, so a garbled line is an error even if it
  // describes a candidate that would be skipped.
  if (f.size() < 8 || f[6] != "typ") return bad;
  auto component = number<std::uint32_t>(f[1]);
  auto priority = number<std::uint32_t>(f[3]);
  auto port = number<std::uint16_t>(f[5]);
  if (!component || !priority || !port) return bad;
  c->foundation = std::string(f[0]);
  c->priority = *priority;
  c->address = std::string(f[4]);
  c->port = *port;
  c->type = std::string(f[7]);
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "raddr") {
      c->relatedAddress = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      auto rport = number<std::uint16_t>(f[i + 1]);
      if (!rport) return bad;
      c->relatedPort = *rport;
    }
  }
  static const std::set<std::string> kTypes = {"host", "srflx", "prflx", "relay"};
  // Well-formed but of no use here: another component, a transport other than UDP or an unknown
  // type. c is already filled by now, so the caller must go by the returned use and not by c.
  if (*component != 1 || toLowerAscii(f[2]) != "udp" || kTypes.count(c->type) == 0) return CandidateUse::Skipped;
  if (platform::isIpLiteral(c->address)) return CandidateUse::Usable;
  if (c->type == "host" && isLocalName(c->address)) return CandidateUse::Named;
  return CandidateUse::Skipped;
}

// Applies one ICE/DTLS transport attribute; false when name is not one.
Result<bool> transportAttribute(std::string_view name, std::string_view value, TransportAttributes* t) {
  if (name == "ice-ufrag") {
    t->ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    t->pwd = std::string(value);
  } else if (name == "fingerprint") {
    auto f = fields(value);
    if (f.size() != 2) return makeError("malformed fingerprint " + quoted(value));
    // True although nothing is stored: the name was recognised, so the caller must not try it as
    // one of its own.
    if (toLowerAscii(f[0]) != "sha-256") return true;  // other hashes are not checked
    auto d = parseFingerprintValue(f[1]);
    if (!d) return makeError("malformed sha-256 fingerprint " + quoted(value));
    t->fingerprints.push_back(*d);
  } else if (name == "setup") {
    if (value == "actpass") {
      t->setup = DtlsSetup::ActPass;
    } else if (value == "active") {
      t->setup = DtlsSetup::Active;
    } else if (value == "passive") {
      t->setup = DtlsSetup::Passive;
    } else {
      return makeError("unsupported a=setup value " + quoted(value));
    }
  } else {
    return false;
  }
  return true;
}

Error sectionAttribute(std::string_view name, std::string_view value, Section* s) {
  auto transport = transportAttribute(name, value, &s->transport);
  if (!transport.ok()) return transport.error();
  if (transport.value()) return Error();
  if (name == "mid") {
    s->line.mid = std::string(value);
  } else if (name == "sctp-port") {
    auto p = number<std::uint16_t>(value);
    if (!p) return makeError("malformed a=sctp-port " + quoted(value));
    s->sctpPort = *p;
  } else if (name == "max-message-size") {
    auto m = number<std::uint64_t>(value);
    if (!m) return makeError("malformed a=max-message-size " + quoted(value));
    s->maxMessageSize = *m;
  } else if (name == "candidate") {
    IceCandidate c;
    auto use = parseCandidate(value, &c);
    if (!use.ok()) return use.error();
    if (use.value() == CandidateUse::Usable) s->candidates.push_back(std::move(c));
    if (use.value() == CandidateUse::Named) s->namedCandidates.push_back(std::move(c));
  } else if (name == "end-of-candidates") {
    s->endOfCandidates = true;
  }
  return Error();
}

Result<Section> mediaLine(std::string_view value) {
  auto f = fields(value);
  if (f.size() < 4) return makeError("malformed media line " + quoted(value));
  Section s;
  s.line.media = std::string(f[0]);
  // The port may carry a count, as in "9/2"; only the part before the slash is read. Without a
  // slash, find gives npos and the whole field is kept.
  std::string_view port = f[1].substr(0, f[1].find('/'));
  auto p = number<std::uint16_t>(port);
  if (!p) return makeError("malformed media line " + quoted(value));
  s.port = *p;
  s.line.proto = std::string(f[2]);
  // Everything from the fourth field on, with its inner spacing: in "audio 9 RTP/AVP 0 8" that
  // field starts at offset 16, giving "0 8". The pointer difference works because fields returns
  // views into value.
  s.line.formats = std::string(value.substr(static_cast<std::size_t>(f[3].data() - value.data())));
  // dataForm compares formats as a whole, so a trailing blank would hide a data-channel section.
  while (!s.line.formats.empty() && (s.line.formats.back() == ' ' || s.line.formats.back() == '\t')) {
    s.line.formats.pop_back();
  }
  return s;
}

// Which spelling of a data-channel section this is, if any.
enum class DataForm { None, Current, Legacy };

DataForm dataForm(const Section& s) {
  if (s.line.media != "application" || s.port == 0) return DataForm::None;
  if (s.line.proto == "UDP/DTLS/SCTP" && s.line.formats == "webrtc-datachannel") return DataForm::Current;
  // The legacy format is a lone SCTP port: "5000" passes, "5000 5001" does not. parseDescription
  // relies on this check when it reads the port again.
  if (s.line.proto == "DTLS/SCTP" && number<std::uint16_t>(s.line.formats)) return DataForm::Legacy;
  return DataForm::None;
}

struct Parsed {
  TransportAttributes session;
  std::set<std::string> bundleMids;
  std::vector<Section> sections;
};

Result<Parsed> parseLines(std::string_view sdp) {
  Parsed p;
  std::size_t lineNo = 0;
  while (!sdp.empty()) {
    std::size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A type is a single lower-case letter followed by '='. Blank lines are skipped above but
    // still counted, so lineNo matches the text.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return makeError("line " + std::to_string(lineNo) + " is not an SDP line: " + quoted(line));
    }
    std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      auto s = mediaLine(value);
      if (!s.ok()) return s.error();
      p.sections.push_back(std::move(s.value()));
      continue;
    }
    if (line[0] != 'a') continue;
    std::size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view attr = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    // Once an m= line has been seen, attributes belong to the latest section; only those before it
    // are session-level.
    if (!p.sections.empty()) {
      if (Error e = sectionAttribute(name, attr, &p.sections.back())) return e;
    } else if (name == "group") {
      auto f = fields(attr);
      if (!f.empty() && f[0] == "BUNDLE") p.bundleMids.insert(f.begin() + 1, f.end());
    } else {
      auto r = transportAttribute(name, attr, &p.session);
      if (!r.ok()) return r.error();
    }
  }
  if (lineNo == 0) return makeError("session description is empty");
  return p;
}

}  // namespace

Result<RemoteDescription> parseDescription(std::string_view sdp) {
  auto parsed = parseLines(sdp);
  if (!parsed.ok()) return parsed.error();
  Parsed& p = parsed.value();
  std::size_t index = 0;
  while (index < p.sections.size() && dataForm(p.sections[index]) == DataForm::None) ++index;
  if (index == p.sections.size()) return makeError("session description has no data channel section");
  Section& s = p.sections[index];

  RemoteDescription d;
  d.iceUfrag = s.transport.ufrag.empty() ? p.session.ufrag : s.transport.ufrag;
  d.icePwd = s.transport.pwd.empty() ? p.session.pwd : s.transport.pwd;
  if (d.iceUfrag.empty() || d.icePwd.empty()) return makeError("session description has no ICE credentials");
  // The list comes whole from one level and is never merged: a section with fingerprints of its
  // own replaces the session's.
  d.fingerprints = s.transport.fingerprints.empty() ? p.session.fingerprints : s.transport.fingerprints;
  if (d.fingerprints.empty()) return makeError("session description has no sha-256 fingerprint");
  // Section first, then session, then Active, which makes this side the DTLS server when the
  // description is an offer.
  d.setup = s.transport.setup.value_or(p.session.setup.value_or(DtlsSetup::Active));
  d.legacySctp = dataForm(s) == DataForm::Legacy;
  // number cannot fail here: dataForm returns Legacy only after parsing the same formats.
  d.sctpPort = d.legacySctp ? *number<std::uint16_t>(s.line.formats) : s.sctpPort.value_or(5000);
  d.maxMessageSize = s.maxMessageSize.value_or(65536);
  d.candidates = std::move(s.candidates);
  d.namedCandidates = std::move(s.namedCandidates);
  d.endOfCandidates = s.endOfCandidates;
  d.bundled = !s.line.mid.empty() && p.bundleMids.count(s.line.mid) > 0;
  d.dataSection = index;
  // Comes last because it moves each line out of its section, and dataForm, the port and the mid
  // lookup above still read s.line.
  for (Section& each : p.sections) d.sections.push_back(std::move(each.line));
  return d;
}

std::string fingerprintText(const Digest& d) {
  std::string hex = hexEncode(d.data(), d.size());
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

MediaLine dataSectionLine(const std::string& mid, bool legacySctp, std::uint16_t sctpPort) {
  // In the old form the format field holds the SCTP port itself; in the current one the port goes
  // into a=sctp-port.
  if (legacySctp) return MediaLine{"application", "DTLS/SCTP", std::to_string(sctpPort), mid};
  return MediaLine{"application", "UDP/DTLS/SCTP", "webrtc-datachannel", mid};
}

namespace {

const char* setupText(DtlsSetup s) {
  switch (s) {
    case DtlsSetup::ActPass:
      return "actpass";
    case DtlsSetup::Active:
      return "active";
    case DtlsSetup::Passive:
      return "passive";
  }
  return "actpass";
}

void writeCandidate(const IceCandidate& c, std::string* out) {
  *out += "a=candidate:" + c.foundation + " 1 udp " + std::to_string(c.priority) + " " + c.address + " " +
          std::to_string(c.port) + " typ " + c.type;
  if (!c.relatedAddress.empty()) {
    *out += " raddr " + c.relatedAddress + " rport " + std::to_string(c.relatedPort);
  }
  *out += "\r\n";
}

void writeDataSection(const LocalDescription& d, std::string* out) {
  // Only the mid comes from the stored section; proto and formats are built anew, so a legacy
  // answer states our own SCTP port and not the peer's.
  const MediaLine line = dataSectionLine(d.sections[d.dataSection].mid, d.legacySctp, d.sctpPort);
  *out += "m=application 9 " + line.proto + " " + line.formats + "\r\n";
  *out += "c=IN IP4 0.0.0.0\r\n";
  *out += "a=ice-ufrag:" + d.iceUfrag + "\r\n";
  *out += "a=ice-pwd:" + d.icePwd + "\r\n";
  *out += "a=fingerprint:sha-256 " + fingerprintText(d.fingerprint) + "\r\n";
  *out += std::string("a=setup:") + setupText(d.setup) + "\r\n";
  if (!line.mid.empty()) *out += "a=mid:" + line.mid + "\r\n";
  if (d.legacySctp) {
    *out += "a=sctpmap:" + std::to_string(d.sctpPort) + " webrtc-datachannel " + std::to_string(kSctpStreams) +
            "\r\n";
  } else {
    *out += "a=sctp-port:" + std::to_string(d.sctpPort) + "\r\n";
  }
  *out += "a=max-message-size:" + std::to_string(d.maxMessageSize) + "\r\n";
  for (const IceCandidate& c : d.candidates) writeCandidate(c, out);
  if (d.endOfCandidates) *out += "a=end-of-candidates\r\n";
}

}  // namespace

// The text depends on d alone, which Signaling::applyLocal relies on when it writes a stored
// description again and compares. d.dataSection must be a valid index, so sections cannot be
// empty.
std::string writeDescription(const LocalDescription& d) {
  std::string out = "v=0\r\n";
  out += "o=- " + std::to_string(d.sessionId) + " 2 IN IP4 127.0.0.1\r\n";
  out += "s=-\r\nt=0 0\r\n";
  const std::string& mid = d.sections[d.dataSection].mid;
  if (d.bundled && !mid.empty()) out += "a=group:BUNDLE " + mid + "\r\n";
  for (std::size_t i = 0; i < d.sections.size(); ++i) {
    if (i == d.dataSection) {
      writeDataSection(d, &out);
      continue;
    }
    const MediaLine& m = d.sections[i];
    // Port 0 rejects the section, but it is still written so that the answer has as many m= lines
    // as the offer, in the same order.
    out += "m=" + m.media + " 0 " + m.proto + " " + m.formats + "\r\n";
    out += "c=IN IP4 0.0.0.0\r\n";
    if (!m.mid.empty()) out += "a=mid:" + m.mid + "\r\n";
  }
  return out;
}

}  // namespace zb::rtc
