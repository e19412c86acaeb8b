// The bodies of the control API's requests, as records, and the JSON keys
// and reading rules of each. The endpoints read every body through these
// with decode(), so a body reads the same wherever it is decoded.
#ifndef ZB_NODE_API_REQUESTS_H_
#define ZB_NODE_API_REQUESTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "node/api/json.h"
#include "node/peer_setup.h"
#include "node/store/store.h"
#include "rtc/types.h"

namespace zb {

// POST /sessions
struct OpenRequest {
  std::string SessionID;
  rtc::SessionDescription Offer;
  std::vector<IceServer> ICEServers;
  std::int64_t ExpiresAt = 0;
  std::vector<AllowedChunk> Chunks;
  std::string PermitKey;
  std::int64_t Budget = 0;
};

// POST /sessions/{id}/expect
struct ExpectRequest {
  std::vector<AllowedChunk> Chunks;
};

// POST /links/pull
struct LinkPullRequest {
  std::string LinkID;
  std::vector<IceServer> ICEServers;
};

// POST /links/serve
struct LinkServeRequest {
  std::string LinkID;
  rtc::SessionDescription Offer;
  std::vector<IceServer> ICEServers;
  std::string PermitKey;
};

// POST /links/{id}/answer
struct LinkAnswerRequest {
  rtc::SessionDescription Answer;
};

// POST /links/{id}/get
struct LinkGetRequest {
  std::string ChunkID;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Permit;
  double TimeoutS = 0;  // any JSON number
};

// The fields of each record, bound to r, which must outlive the result.
JsonFields requestFields(OpenRequest& r);
JsonFields requestFields(ExpectRequest& r);
JsonFields requestFields(LinkPullRequest& r);
JsonFields requestFields(LinkServeRequest& r);
JsonFields requestFields(LinkAnswerRequest& r);
JsonFields requestFields(LinkGetRequest& r);

}  // namespace zb

#endif  // ZB_NODE_API_REQUESTS_H_
