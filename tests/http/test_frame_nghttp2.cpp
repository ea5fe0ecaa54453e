// Our writing and reading processors against a real peer: libnghttp2's server session, joined in memory.
// Requests, bodies in both directions under flow control, and header blocks continued in CONTINUATION frames.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <string>

#include "frame_test_support.h"

namespace {

// Joins a client-role writer and reader to an nghttp2 server session through two in-memory byte
// buffers: ToServer collects whatever either processor writes, ToClient collects whatever nghttp2
// sends, and Pump shuttles both until quiet. The server answers each stream once the client's
// request ends, with status 200 and a body of FResponseBytes bytes.
class Nghttp2Link {
public:
  // Nothing reaches either side here: the server's SETTINGS are only queued and the client's
  // preface and SETTINGS only buffered, so Pump must run before anything is exchanged.
  explicit Nghttp2Link(std::size_t aResponseBytes) : FResponseBytes(aResponseBytes) {
    Writer.OnWriteBytes = [this](TduxHTTP2_Frame*, const TBytes& b) { ToServer.insert(ToServer.end(), b.begin(), b.end()); };
    // The reader's own output, such as the WINDOW_UPDATE frames it sends as bodies arrive, goes
    // into the same ToServer buffer as the writer's frames, so the server sees one byte stream in
    // the order both produced it.
    Reader.OnWriteBytes = Writer.OnWriteBytes;
    Reader.OnReadFrameSettings = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_Settings* f) {
      // An ACK only confirms our SETTINGS and carries no values; only a fresh SETTINGS is applied
      // and acknowledged.
      if (f->ACK()) return;
      // What the connection does with the server's SETTINGS.
      Writer.SetWriteDataFramesInitialWindowSize(f->InitialWindowSize());
      // The writer's HPACK encoder must keep its dynamic table within the size the server's
      // decoder allows, or later header blocks would refer to entries the server has dropped.
      Writer.HPACK().SetDynamicTableSizeLimit(f->HeaderTableSize());
      auto* ack = Writer.Frame_Settings();
      ack->SetACK(true);
      ack->WriteBytes();
      // The SETTINGS frame object is reused, so the flag is cleared after writing; left set, the
      // next SETTINGS this writer sends would go out as an ACK.
      ack->SetACK(false);
    };
    Reader.OnReadFrameWindowUpdate = [this](TduxHTTP2_Frame*, TduxHTTP2_Frame_WindowUpdate* f) {
      // Credit from connection-level (stream 0) and per-stream updates alike goes to the writer;
      // this is what lets a request body larger than the server's window finish.
      Writer.SetWriteDataFramesWindowSize(f->StreamIdentifier(), f->WindowSizeIncrement());
    };
    Reader.OnReadStreamResponse = [this](TduxHTTP2_Frame*, TduxHTTP2_StreamResponse* s) {
      // Only the pointer is kept, keyed by stream id, for the tests to read after Pump.
      Responses[s->StreamIdentifier()] = s;
    };

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &Nghttp2Link::Send);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Nghttp2Link::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Nghttp2Link::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Nghttp2Link::OnFrame);
    // `this` is the session's user data; each static callback casts it back to reach the buffers
    // and maps.
    nghttp2_session_server_new(&FServer, cb, this);
    // The callbacks object is only needed to build the session and is released right after.
    nghttp2_session_callbacks_del(cb);
    // An empty SETTINGS, so the server keeps the protocol defaults; it goes out at the first
    // nghttp2_session_send in Pump.
    nghttp2_submit_settings(FServer, NGHTTP2_FLAG_NONE, nullptr, 0);

    const std::string preface = H2_CONNECTION_PREFACE;
    // The server session expects the client connection preface before any frame, so it is buffered
    // ahead of the client's SETTINGS.
    ToServer.insert(ToServer.end(), preface.begin(), preface.end());
    Writer.Frame_Settings()->WriteBytes();
  }
  ~Nghttp2Link() { nghttp2_session_del(FServer); }
  // Copies are forbidden: two objects would delete the same session, and the session's user data
  // points at this one object.
  Nghttp2Link(const Nghttp2Link&) = delete;
  Nghttp2Link& operator=(const Nghttp2Link&) = delete;

  uint32_t Request(const std::vector<std::string>& aLines, const TBytes& aBody) {
    auto* h = Writer.Frame_Headers();
    h->HeaderLines() = aLines;
    // END_STREAM is set on HEADERS only when there is no body, so a GET ends with this frame and
    // the server answers as soon as it arrives.
    h->SetEndStream(aBody.empty());
    // Stream id 0 lets the writer assign the next odd id, read back after WriteBytes; the 1st
    // request gets 1, the 60th gets 119.
    h->SetStreamIdentifier(0);
    h->WriteBytes();
    const uint32_t id = h->StreamIdentifier();
    TduxHTTP2Request request;
    Reader.AddStreamRequest(id, &request);
    if (!aBody.empty()) {
      auto* d = Writer.Frame_Data();
      d->SetStreamIdentifier(id);
      // The whole body is handed over at once; how much goes out now depends on the send windows,
      // and the rest waits for WINDOW_UPDATE credit.
      d->SetStream(TduxBytesStream(aBody));
      d->WriteBytes();
    }
    return id;
  }

  // Moves bytes both ways until neither side has anything more to say.
  void Pump() {
    // The cap turns a never-ending exchange into a test failure instead of a hang.
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      if (!ToServer.empty()) {
        TBytes bytes;
        // Swapping hands over the whole buffer and leaves an empty one, so bytes produced while it
        // is processed wait for the next round rather than altering the buffer in use.
        bytes.swap(ToServer);
        const ssize_t rv = nghttp2_session_mem_recv(FServer, bytes.data(), bytes.size());
        // mem_recv returns the count it consumed or a negative error code; anything short of the
        // full count means nghttp2 rejected the input, and the assert also leaves Pump.
        ASSERT_EQ(rv, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(static_cast<int>(rv));
        moved = true;
      }
      // Flushes whatever nghttp2 queued (SETTINGS, ACKs, responses, its own WINDOW_UPDATEs)
      // through Send into ToClient, so it is read within this same round.
      ASSERT_EQ(nghttp2_session_send(FServer), 0);
      if (!ToClient.empty()) {
        TBytes bytes;
        bytes.swap(ToClient);
        Reader.ReadBytes(bytes);
        moved = true;
      }
      // A round that hands over no bytes in either direction means both sides are done.
      if (!moved) return;
    }
    FAIL() << "the two sides never went quiet";
  }

  TduxHTTP2_Frame Writer{Th2FrameRole::h2frClientWrite};
  TduxHTTP2_Frame Reader{Th2FrameRole::h2frClientRead};
  TBytes ToServer, ToClient;
  // Keyed by nghttp2's signed stream id, hence the casts in the tests.
  std::map<int32_t, TduxHTTP2_HeaderList> ServerHeaders;
  std::map<int32_t, std::string> ServerBodies;
  std::map<uint32_t, TduxHTTP2_StreamResponse*> Responses;

private:
  // One response body and the read offset that ReadBody advances across calls.
  struct Body {
    std::string Data;
    std::size_t Pos = 0;
  };

  // All bytes are always accepted, so nghttp2 never sees a would-block.
  static ssize_t Send(nghttp2_session*, const uint8_t* aData, std::size_t aLength, int, void* aUser) {
    auto* self = static_cast<Nghttp2Link*>(aUser);
    self->ToClient.insert(self->ToClient.end(), aData, aData + aLength);
    return static_cast<ssize_t>(aLength);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* aFrame, const uint8_t* aName, std::size_t aNameLen,
                      const uint8_t* aValue, std::size_t aValueLen, uint8_t, void* aUser) {
    // Fields arrive one by one in block order, from HEADERS and CONTINUATION frames alike, and are
    // appended to that stream's list.
    static_cast<Nghttp2Link*>(aUser)->ServerHeaders[aFrame->hd.stream_id].Add(
        std::string_view(reinterpret_cast<const char*>(aName), aNameLen),
        std::string_view(reinterpret_cast<const char*>(aValue), aValueLen));
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t aStream, const uint8_t* aData, std::size_t aLength,
                    void* aUser) {
    // Chunks are concatenated per stream so a test can compare the whole uploaded body at once.
    static_cast<Nghttp2Link*>(aUser)->ServerBodies[aStream].append(reinterpret_cast<const char*>(aData), aLength);
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* aBuf, std::size_t aLength, uint32_t* aFlags,
                                  nghttp2_data_source* aSource, void*) {
    auto* body = static_cast<Body*>(aSource->ptr);
    // Copies up to aLength bytes from Pos; e.g. a 10-byte body asked for 16384 bytes gives n = 10
    // and sets EOF on the first call.
    const std::size_t n = std::min(aLength, body->Data.size() - body->Pos);
    std::copy(body->Data.begin() + static_cast<std::ptrdiff_t>(body->Pos),
              body->Data.begin() + static_cast<std::ptrdiff_t>(body->Pos + n), aBuf);
    body->Pos += n;
    if (body->Pos == body->Data.size()) *aFlags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnFrame(nghttp2_session* aSession, const nghttp2_frame* aFrame, void* aUser) {
    auto* self = static_cast<Nghttp2Link*>(aUser);
    // A request ends either with END_STREAM on HEADERS (no body) or on its last DATA frame
    // (upload); only then is the response submitted.
    if ((aFrame->hd.type == NGHTTP2_HEADERS || aFrame->hd.type == NGHTTP2_DATA) &&
        (aFrame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      const int32_t id = aFrame->hd.stream_id;
      // The body lives in FBodies because ReadBody is called later, from nghttp2_session_send; map
      // nodes keep their address when other streams are added.
      auto& body = self->FBodies[id];
      body.Data.assign(self->FResponseBytes, 'r');
      // Marks every 997th byte with a letter from its index (0 gives 'a', 997 gives 'b') so a
      // lost, doubled or reordered chunk changes what the client sees.
      for (std::size_t i = 0; i < body.Data.size(); i += 997) body.Data[i] = static_cast<char>('a' + (i / 997) % 26);
      self->FLengths[id] = std::to_string(body.Data.size());
      const std::string& len = self->FLengths[id];
      nghttp2_nv nva[] = {
          {(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
          {(uint8_t*)"content-length", (uint8_t*)len.data(), 14, len.size(), NGHTTP2_NV_FLAG_NONE},
      };
      nghttp2_data_provider provider;
      provider.source.ptr = &body;
      provider.read_callback = &Nghttp2Link::ReadBody;
      nghttp2_submit_response(aSession, id, nva, 2, &provider);
    }
    return 0;
  }

  nghttp2_session* FServer = nullptr;
  std::size_t FResponseBytes;
  std::map<int32_t, Body> FBodies;
  std::map<int32_t, std::string> FLengths;
};

// Header lines in "name: value" form, as the writer's HeaderLines takes them.
std::vector<std::string> GetLines(const std::string& aPath) {
  return {":method: GET", ":scheme: https", ":path: " + aPath, ":authority: calendar.test",
          "accept: application/json", "user-agent: Vantrel test", "authorization: Bearer token-1234"};
}

}  // namespace

TEST(FrameNghttp2, LargeResponseBodyArrivesThroughOurWindowUpdates) {
  // 300000 bytes is more than the 65535-byte receive windows, so the body completes only if the
  // reader's WINDOW_UPDATE frames reach the server.
  Nghttp2Link link(300000);
  const uint32_t id = link.Request(GetLines("/big"), {});
  link.Pump();
  ASSERT_EQ(link.Responses.count(id), 1u);
  const auto* r = link.Responses[id];
  EXPECT_EQ(r->Frame_Headers()->Headers().Values(":status"), "200");
  ASSERT_NE(r->Frame_Data(), nullptr);
  const TBytes& body = r->Frame_Data()->Data();
  ASSERT_EQ(body.size(), 300000u);
  // Index 997 is the second marked byte, so it must be 'b'.
  EXPECT_EQ(body[997], 'b');
  EXPECT_EQ(link.ServerHeaders[static_cast<int32_t>(id)].Values(":path"), "/big");
  EXPECT_EQ(link.ServerHeaders[static_cast<int32_t>(id)].Values("authorization"), "Bearer token-1234");
}

TEST(FrameNghttp2, LargeRequestBodyGoesOutUnderTheServersWindows) {
  // A 10-byte response keeps the exchange about the upload.
  Nghttp2Link link(10);
  // 200000 bytes exceed the server's default windows, so the upload stalls unless the writer takes
  // the server's WINDOW_UPDATE credit.
  TBytes body(200000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  auto lines = GetLines("/upload");
  lines[0] = ":method: POST";
  lines.push_back("content-length: 200000");
  const uint32_t id = link.Request(lines, body);
  link.Pump();
  EXPECT_EQ(link.ServerBodies[static_cast<int32_t>(id)], std::string(body.begin(), body.end()));
  ASSERT_EQ(link.Responses.count(id), 1u);
  // No DATA frame is left queued in the writer: every held-back part of the body was sent once
  // credit came.
  EXPECT_EQ(link.Writer.WriteDataFrames().Count(), 0u);
}

TEST(FrameNghttp2, HeaderBlockLongerThanAFrameIsContinued) {
  Nghttp2Link link(5);
  auto lines = GetLines("/long");
  // Three 7000-byte values make the header block large; the server must decode the last of them
  // whole.
  for (int i = 0; i < 3; ++i) lines.push_back("x-filler-" + std::to_string(i) + ": " + std::string(7000, 'f'));
  const uint32_t id = link.Request(lines, {});
  link.Pump();
  ASSERT_EQ(link.Responses.count(id), 1u);
  EXPECT_EQ(link.ServerHeaders[static_cast<int32_t>(id)].Values("x-filler-2"), std::string(7000, 'f'));
}

TEST(FrameNghttp2, ManyRequestsShareBothHeaderTables) {
  Nghttp2Link link(100);
  // Seven distinct paths over 60 requests make both HPACK dynamic tables reuse entries, so an
  // encoder and decoder that drift apart show up as wrong paths.
  for (int i = 0; i < 60; ++i) {
    const uint32_t id = link.Request(GetLines("/item/" + std::to_string(i % 7)), {});
    link.Pump();
    ASSERT_EQ(link.Responses.count(id), 1u) << "request " << i;
    ASSERT_EQ(link.ServerHeaders[static_cast<int32_t>(id)].Values(":path"), "/item/" + std::to_string(i % 7));
    // Releasing each stream keeps the reader at one open stream instead of 60.
    link.Reader.DeleteStreamRequest(id);
  }
  // Sixty odd ids starting at 1 end at 2 * 60 - 1 = 119.
  EXPECT_EQ(link.Writer.StreamIdentifierCounter().LastStreamIdentifier(), 119u);
}
