// libFuzzer target: a whole server byte stream fed to the HTTP/2 session in memory, with the session's output
// taken, its timer run and new requests made between the pieces, as a driver would. Whatever the bytes, every
// request ends in exactly one reply event, and the session's bounds hold.
//
// Input: one options byte, then the server's bytes. The harness sends a valid SETTINGS frame first (its
// parameters taken from the input when the options say so); a GET and a POST are open from the start.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>

#include "h2/duxH2_Session.h"

namespace {

TBytes Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload) {
  TBytes out{static_cast<uint8_t>(aPayload.size() >> 16), static_cast<uint8_t>(aPayload.size() >> 8),
             static_cast<uint8_t>(aPayload.size()), aType, aFlags, static_cast<uint8_t>(aStream >> 24),
             static_cast<uint8_t>(aStream >> 16), static_cast<uint8_t>(aStream >> 8), static_cast<uint8_t>(aStream)};
  out.insert(out.end(), aPayload.begin(), aPayload.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  const uint8_t options = aData[0];
  std::size_t pos = 1;

  TduxH2Settings settings;
  if (options & 1) settings.MaxHeaderListSize = 4096;
  if (options & 2) settings.MaxPushedStreams = 2;
  if (options & 4) settings.EnablePush = false;
  TduxH2Time now{};
  TduxH2Session session(settings, [&now] { return now; });
  TduxH2Events events;
  TBytes out;
  std::map<uint32_t, int> replies;  // stream -> reply events seen
  auto submit = [&](const char* aMethod, std::size_t aBody) {
    const uint32_t id =
        session.Submit(TRequest::Make(aMethod, "https://example.test/x", {{"accept", "*/*"}}, TBytes(aBody, 'b')));
    if (id != 0) replies[id] = 0;
  };
  submit((options & 8) ? "HEAD" : "GET", 0);
  submit("POST", 70000);

  TBytes settingsPayload;
  if (options & 16) {
    const std::size_t n = std::min<std::size_t>((aSize - pos) / 6, 5) * 6;
    settingsPayload.assign(aData + pos, aData + pos + n);
    pos += n;
  }
  TBytes stream = Frame(4, 0, 0, settingsPayload);
  stream.insert(stream.end(), aData + pos, aData + aSize);

  // Fed in pieces of varying size, as reads from a socket would come.
  std::minstd_rand rng(options);
  std::size_t offset = 0;
  while (offset < stream.size() && !session.Closed()) {
    const std::size_t n = std::min<std::size_t>(stream.size() - offset, 1 + rng() % 257);
    session.Receive(stream.data() + offset, n, events);
    offset += n;
    out.clear();
    session.Produce(out);
    if (rng() % 16 == 0) submit("GET", 0);
    if (rng() % 32 == 0) {
      now += std::chrono::seconds(3);
      if (auto next = session.NextDeadline(); next && *next <= now) session.OnTimer(now, events);
    }
  }
  session.ConnectionLost(events);
  for (const auto& e : events) {
    if (e.Kind != Th2EventKind::h2evReply || e.Reply.Pushed) continue;
    auto it = replies.find(e.Stream);
    // A reply for a stream never opened, or a second one for a stream, breaks the session's promise.
    if (it == replies.end() || ++it->second > 1) std::abort();
  }
  for (const auto& [id, count] : replies)
    if (count != 1) std::abort();
  return 0;
}
