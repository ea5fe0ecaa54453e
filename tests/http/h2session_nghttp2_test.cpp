// The HTTP/2 session against libnghttp2's server session, both in memory (nghttp2_session_mem_recv and
// mem_send on one side, Receive and Produce on the other): requests with large bodies both ways under a small
// window and a stream limit, and the hpack-test-case stories sent as request fields and echoed back as reply
// fields through both header tables.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "h2/duxH2_Session.h"
#include "hpack_story_support.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TBytes Pattern(std::size_t aSize, uint8_t aSeed) {
  TBytes bytes(aSize);
  for (std::size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + aSeed) >> 3);
  return bytes;
}

// The server: "/size/N" answers N bytes of Pattern, "/upload" the size and a checksum of what came, "/fields"
// the request's regular fields as its own.
class TNghttp2Server {
public:
  explicit TNghttp2Server(const std::vector<nghttp2_settings_entry>& aSettings) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &TNghttp2Server::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &TNghttp2Server::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &TNghttp2Server::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &TNghttp2Server::OnClose);
    nghttp2_session_server_new(&FSession, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, aSettings.data(), aSettings.size());
  }
  ~TNghttp2Server() { nghttp2_session_del(FSession); }

  // Passes bytes both ways until neither side has any; false when libnghttp2 refuses what the session sent.
  bool Pump(TduxH2Session& aClient, TduxH2Events& aEvents) {
    for (int round = 0; round < 100000; ++round) {
      TBytes out;
      const bool clientSent = aClient.Produce(out);
      if (clientSent) {
        const ssize_t taken = nghttp2_session_mem_recv(FSession, out.data(), out.size());
        if (taken != static_cast<ssize_t>(out.size())) {
          ADD_FAILURE() << "nghttp2 refused our bytes: " << (taken < 0 ? nghttp2_strerror(static_cast<int>(taken)) : "");
          return false;
        }
      }
      TBytes in;
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(FSession, &data);
        if (n < 0) {
          ADD_FAILURE() << "nghttp2 failed to send: " << nghttp2_strerror(static_cast<int>(n));
          return false;
        }
        if (n == 0) break;
        in.insert(in.end(), data, data + n);
      }
      if (!in.empty()) aClient.Receive(in, aEvents);
      if (!clientSent && in.empty()) return true;
    }
    ADD_FAILURE() << "the exchange does not end";
    return false;
  }

  struct TStream {
    std::string Path;
    Fields Regular;
    TBytes Uploaded;
    TBytes Body;
    std::size_t Offset = 0;
  };
  std::map<int32_t, TStream> Streams;
  std::vector<Fields> SeenFields;
  std::size_t MostOpen = 0;
  std::size_t Open = 0;
  std::set<uint32_t> Resets;

private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame* aFrame, const uint8_t* aName, std::size_t aNameLength,
                      const uint8_t* aValue, std::size_t aValueLength, uint8_t, void* aSelf) {
    auto* self = static_cast<TNghttp2Server*>(aSelf);
    TStream& stream = self->Streams[aFrame->hd.stream_id];
    const std::string name(reinterpret_cast<const char*>(aName), aNameLength);
    const std::string value(reinterpret_cast<const char*>(aValue), aValueLength);
    if (name == ":path") stream.Path = value;
    if (!name.empty() && name[0] != ':') stream.Regular.emplace_back(name, value);
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t aStream, const uint8_t* aData, std::size_t aLength, void* aSelf) {
    auto& uploaded = static_cast<TNghttp2Server*>(aSelf)->Streams[aStream].Uploaded;
    uploaded.insert(uploaded.end(), aData, aData + aLength);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t aStream, uint32_t aCode, void* aSelf) {
    auto* self = static_cast<TNghttp2Server*>(aSelf);
    if (aCode != NGHTTP2_NO_ERROR) self->Resets.insert(static_cast<uint32_t>(aStream));
    --self->Open;
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t aStream, uint8_t* aBuffer, std::size_t aLength, uint32_t* aFlags,
                          nghttp2_data_source*, void* aSelf) {
    TStream& stream = static_cast<TNghttp2Server*>(aSelf)->Streams[aStream];
    const std::size_t n = std::min(aLength, stream.Body.size() - stream.Offset);
    if (n > 0) std::memcpy(aBuffer, stream.Body.data() + stream.Offset, n);
    stream.Offset += n;
    if (stream.Offset == stream.Body.size()) *aFlags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnFrame(nghttp2_session* aSession, const nghttp2_frame* aFrame, void* aSelf) {
    auto* self = static_cast<TNghttp2Server*>(aSelf);
    if (aFrame->hd.type == NGHTTP2_HEADERS && aFrame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->MostOpen = std::max(self->MostOpen, ++self->Open);
    }
    if ((aFrame->hd.type != NGHTTP2_HEADERS && aFrame->hd.type != NGHTTP2_DATA) ||
        (aFrame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    const int32_t id = aFrame->hd.stream_id;
    TStream& stream = self->Streams[id];
    Fields reply = {{":status", "200"}};
    if (stream.Path.rfind("/size/", 0) == 0) {
      stream.Body = Pattern(std::stoul(stream.Path.substr(6)), static_cast<uint8_t>(id));
      reply.emplace_back("content-length", std::to_string(stream.Body.size()));
    } else if (stream.Path == "/upload") {
      uint64_t sum = 0;
      for (std::size_t i = 0; i < stream.Uploaded.size(); ++i) sum += stream.Uploaded[i] * (i % 251 + 1);
      const std::string text = std::to_string(stream.Uploaded.size()) + " " + std::to_string(sum);
      stream.Body.assign(text.begin(), text.end());
    } else {
      self->SeenFields.push_back(stream.Regular);
      for (const auto& field : stream.Regular) reply.push_back(field);
      stream.Body = {'f', 'i', 'e', 'l', 'd', 's'};
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : reply)
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = &TNghttp2Server::ReadBody;
    // nghttp2 copies the fields at once.
    return nghttp2_submit_response(aSession, id, nva.data(), nva.size(), &provider);
  }

  nghttp2_session* FSession = nullptr;
};

const TResponse* ReplyOf(const TduxH2Events& aEvents, uint32_t aStream) {
  for (const auto& e : aEvents)
    if (e.Kind == Th2EventKind::h2evReply && e.Stream == aStream) return &e.Reply;
  return nullptr;
}

std::string Checked(const TBytes& aBytes) {
  uint64_t sum = 0;
  for (std::size_t i = 0; i < aBytes.size(); ++i) sum += aBytes[i] * (i % 251 + 1);
  return std::to_string(aBytes.size()) + " " + std::to_string(sum);
}

TEST(SessionWithNghttp2, LargeBodiesBothWaysUnderASmallWindowAndAStreamLimit) {
  // A 16 KiB stream window and two streams at once: uploads wait for nghttp2's WINDOW_UPDATE, requests for a
  // slot.
  TNghttp2Server server({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 2}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16384}});
  TduxH2Session session;
  TduxH2Events events;
  // The requests follow the server's SETTINGS: before them the stream limit is not known, and nghttp2 refuses
  // (REFUSED_STREAM, not processed) the streams past it.
  ASSERT_TRUE(server.Pump(session, events));
  ASSERT_TRUE(session.SettingsReceived());
  struct TCall {
    std::string Method, Path;
    TBytes Body;
    std::string Expected;  // a checksum of the reply
    uint32_t Stream = 0;
  };
  std::vector<TCall> calls = {
      {"GET", "/size/8388608", {}, Checked(Pattern(8388608, 1))},
      {"POST", "/upload", Pattern(3 * 1024 * 1024 + 17, 9), ""},
      {"GET", "/size/0", {}, Checked({})},
      {"PUT", "/upload", Pattern(100000, 3), ""},
      {"GET", "/size/65536", {}, ""},
      {"GET", "/size/1", {}, ""},
  };
  for (auto& call : calls) {
    if (call.Expected.empty()) call.Expected = call.Path == "/upload" ? Checked(call.Body) : "";
    call.Stream = session.Submit(TRequest::Make(call.Method, "https://example.test" + call.Path, {}, call.Body));
    ASSERT_NE(call.Stream, 0u);
  }
  ASSERT_TRUE(server.Pump(session, events));
  for (const auto& call : calls) {
    const TResponse* reply = ReplyOf(events, call.Stream);
    ASSERT_NE(reply, nullptr) << call.Path;
    ASSERT_TRUE(reply->Ok()) << call.Path << ": " << reply->Message();
    EXPECT_EQ(reply->Status, 200);
    if (call.Path == "/upload") {
      EXPECT_EQ(std::string(reply->Body.begin(), reply->Body.end()), call.Expected) << call.Path;
    } else {
      const std::size_t size = std::stoul(call.Path.substr(6));
      EXPECT_EQ(reply->Body, Pattern(size, static_cast<uint8_t>(call.Stream))) << call.Path;
    }
  }
  EXPECT_EQ(server.MostOpen, 2u);
  EXPECT_TRUE(server.Resets.empty());
  EXPECT_EQ(session.OpenStreams(), 0u);
  EXPECT_TRUE(session.Usable());
}

// The regular fields of a story's header list, as a request may carry them: what HTTP/2 forbids in a request
// (connection fields, a length without a body, te other than trailers) is left out.
Fields Sendable(const TduxHTTP2_HeaderList& aList) {
  static const std::set<std::string> kLeftOut = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                                 "upgrade",    "host",       "content-length",   "te"};
  Fields fields;
  for (const auto& field : aList) {
    if (field.Name.empty() || field.Name[0] == ':' || kLeftOut.count(field.Name) != 0) continue;
    if (std::any_of(field.Name.begin(), field.Name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) continue;
    // A field value has no blanks at its ends (RFC 9113 section 8.2.1): the session sends it trimmed.
    fields.emplace_back(field.Name, Trim(field.Value));
  }
  return fields;
}

TEST(SessionWithNghttp2, HpackStoriesTravelThroughBothHeaderTables) {
  const auto stories = LoadHpackStories("raw-data");
  ASSERT_FALSE(stories.empty());
  std::size_t cases = 0;
  for (const auto& story : stories) {
    // One connection per story: the tables live across its cases, as they do across a connection's requests.
    TNghttp2Server server({});
    TduxH2Session session;
    TduxH2Events events;
    for (std::size_t i = 0; i < story.Cases.size(); ++i) {
      const Fields fields = Sendable(story.Cases[i].Headers);
      const uint32_t stream = session.Submit(TRequest::Make("GET", "https://example.test/fields", fields));
      ASSERT_NE(stream, 0u);
      ASSERT_TRUE(server.Pump(session, events)) << story.Name << " case " << i;
      const TResponse* reply = ReplyOf(events, stream);
      ASSERT_NE(reply, nullptr) << story.Name << " case " << i;
      ASSERT_TRUE(reply->Ok()) << story.Name << " case " << i << ": " << reply->Message();
      ASSERT_EQ(server.SeenFields.back(), fields) << story.Name << " case " << i;
      // The reply repeats them after its status; nghttp2 may add nothing else.
      ASSERT_EQ(reply->Headers, fields) << story.Name << " case " << i;
      ++cases;
      events.clear();
    }
  }
  EXPECT_GT(cases, 100u);
}

}  // namespace
