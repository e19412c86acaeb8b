// The bodies of the control API's requests, as records, and the JSON keys
// and reading rules of each. The endpoints read every body through these
// with decode(), so a body reads the same wherever it is decoded.
#ifndef ZB_NODE_API_REQUESTS_H_
#define ZB_NODE_API_REQUESTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "node/api_json.h"
#include "node/peer_setup.h"
#include "node/store.h"
#include "rtc/types.h"

namespace zb {

// POST /sessions
struct openRequest {
  std::string SessionID;
  rtc::SessionDescription Offer;
  std::vector<iceServer> ICEServers;
  std::int64_t ExpiresAt = 0;
  std::vector<allowedChunk> Chunks;
  std::string PermitKey;
  std::int64_t Budget = 0;
};

// POST /sessions/{id}/expect
struct expectRequest {
  std::vector<allowedChunk> Chunks;
};

// POST /links/pull
struct linkPullRequest {
  std::string LinkID;
  std::vector<iceServer> ICEServers;
};

// POST /links/serve
struct linkServeRequest {
  std::string LinkID;
  rtc::SessionDescription Offer;
  std::vector<iceServer> ICEServers;
  std::string PermitKey;
};

// POST /links/{id}/answer
struct linkAnswerRequest {
  rtc::SessionDescription Answer;
};

// POST /links/{id}/get
struct linkGetRequest {
  std::string ChunkID;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Permit;
  double TimeoutS = 0;  // any JSON number
};

// The fields of each record, bound to r, which must outlive the result.
jsonFields requestFields(openRequest& r);
jsonFields requestFields(expectRequest& r);
jsonFields requestFields(linkPullRequest& r);
jsonFields requestFields(linkServeRequest& r);
jsonFields requestFields(linkAnswerRequest& r);
jsonFields requestFields(linkGetRequest& r);

}  // namespace zb

#endif  // ZB_NODE_API_REQUESTS_H_
