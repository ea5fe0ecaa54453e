/*
 * Maps the Calendar API's paths and methods onto the calendar store and shapes its replies.
 * HandleSandboxCalendarRequest splits the path after the API root and authorizes the caller,
 * deciding first whether the call writes. It then parses the JSON body and query and picks the
 * store method by segment count and names. Each result goes through Send, which applies a "fields"
 * selection and writes status, body and ETag. The register functions bind that handler, and a test
 * listing of the store's mail records, into the router.
 */
#include "duxSandbox_CalendarRoutes.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using json = nlohmann::json;

namespace {

// Empty segments are dropped, so doubled or trailing slashes change nothing:
// "/calendars/primary/events/" gives calendars, primary and events. Decoding happens after the
// split, so an encoded slash stays inside its segment.
std::vector<std::string> PathSegments(const std::string& aPath) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= aPath.size()) {
    std::size_t slash = aPath.find('/', start);
    std::string part = aPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) segments.push_back(SandboxPercentDecode(part, false));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// The "fields" parameter of Google's APIs: a selection such as "items(id,start/dateTime),nextPageToken".
struct TFieldSelection {
  // A node with both All and members, as from "a,a(b)", is still taken whole, because Select
  // checks All first.
  bool All = false;  // the member is wanted whole
  std::map<std::string, TFieldSelection> Members;
};

// Declared ahead because ParseField and ParseFields call each other for nested parentheses.
bool ParseFields(const std::string& aText, std::size_t& aPos, TFieldSelection& aInto);

// Reads one item: a name, then optional /-separated sub-names that each nest one level. It ends
// with either a parenthesised list for the last node, or nothing, which marks that node whole. For
// example, "items(id,start/dateTime)" gives items holding id whole and start holding dateTime
// whole. An empty name fails, so "a,,b" and "()" are refused.
bool ParseField(const std::string& aText, std::size_t& aPos, TFieldSelection& aInto) {
  auto name = [&]() {
    std::size_t start = aPos;
    while (aPos < aText.size() && std::string_view(",()/").find(aText[aPos]) == std::string_view::npos) ++aPos;
    return aText.substr(start, aPos - start);
  };
  std::string first = name();
  if (first.empty()) return false;
  // Repeated names share one map entry, so "start/date,start/dateTime" merges both under start.
  TFieldSelection* node = &aInto.Members[first];
  while (aPos < aText.size() && aText[aPos] == '/') {
    ++aPos;
    std::string next = name();
    if (next.empty()) return false;
    node = &node->Members[next];
  }
  if (aPos < aText.size() && aText[aPos] == '(') {
    ++aPos;
    // The inner list must be closed by ')' exactly where it stops.
    if (!ParseFields(aText, aPos, *node) || aPos >= aText.size() || aText[aPos] != ')') return false;
    ++aPos;
  } else {
    node->All = true;
  }
  return true;
}

// After each item, a comma asks for another. Anything else ends the list and is left to the
// caller, which requires the whole text to be used.
bool ParseFields(const std::string& aText, std::size_t& aPos, TFieldSelection& aInto) {
  for (;;) {
    if (!ParseField(aText, aPos, aInto)) return false;
    if (aPos < aText.size() && aText[aPos] == ',') {
      ++aPos;
      continue;
    }
    return true;
  }
}

json Select(const json& aValue, const TFieldSelection& aSelection) {
  // An empty selection also returns the value whole.
  if (aSelection.All || aSelection.Members.empty()) return aValue;
  // An array applies the selection to each element, so items(id) keeps id in every item.
  if (aValue.is_array()) {
    json out = json::array();
    for (const json& item : aValue) out.push_back(Select(item, aSelection));
    return out;
  }
  if (!aValue.is_object()) return aValue;
  json out = json::object();
  for (const auto& [name, sub] : aSelection.Members) {
    // '*' copies every member, each filtered by the sub-selection.
    if (name == "*") {
      for (auto it = aValue.begin(); it != aValue.end(); ++it) out[it.key()] = Select(it.value(), sub);
      continue;
    }
    // Members the value lacks are left out rather than set to null.
    if (aValue.contains(name)) out[name] = Select(aValue[name], sub);
  }
  return out;
}

void Send(TduxSandboxCalendarResult&& aResult, TduxSandboxResponse& aResponse, const std::string& aFields = {}) {
  // Selection applies only to successful replies with a body. Errors, 204 and an empty fields
  // value skip it.
  if (aResult.Ok() && aResult.Status != 204 && !aFields.empty()) {
    TFieldSelection selection;
    std::size_t pos = 0;
    // Text left over after parsing, as in "items)", is refused the same as a parse failure.
    if (!ParseFields(aFields, pos, selection) || pos != aFields.size()) {
      aResponse.SetError(400, "Invalid field selection " + aFields, "invalidParameter");
      return;
    }
    // A body that is not JSON is sent unchanged, and dumping with replace keeps invalid UTF-8 from
    // throwing.
    json body = json::parse(aResult.Body, nullptr, false);
    if (!body.is_discarded()) aResult.Body = Select(body, selection).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // 304 is checked before Ok(), so it goes out empty whatever Ok() says of it.
  if (aResult.Status == 304) {
    aResponse.Status = 304;
    aResponse.Body.clear();
  } else if (aResult.Status == 204) {
    aResponse.Status = 204;
    aResponse.Body.clear();
  } else if (!aResult.Ok()) {
    aResponse.SetError(aResult.Status, aResult.Message, aResult.Reason, aResult.Domain, aResult.LocationType,
                       aResult.Location);
    return;
  } else {
    aResponse.SetJSON(aResult.Status, std::move(aResult.Body));
  }
  // Errors returned above, so only 304, 204 and successful replies reach this ETag.
  if (!aResult.ETag.empty()) aResponse.SetHeader("ETag", aResult.ETag);
}

}  // namespace

void HandleSandboxCalendarRequest(TduxSandboxCalendarStore& aStore, const TduxSandboxCalendarAuth& aAuth,
                                  const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse) {
  // The root prefix is cut by its length alone.
  const std::string root = kSandboxCalendarRoot;
  std::vector<std::string> seg = PathSegments(aRequest.Path.substr(root.size()));
  const std::string& method = aRequest.Method;
  const std::size_t n = seg.size();
  auto is = [&](std::size_t i, const char* text) { return i < n && seg[i] == text; };

  // Watch, channels/stop and freeBusy are POSTs that are not counted as writes, so a token without
  // a write scope may use them.
  bool watch = method == "POST" && n >= 1 && seg[n - 1] == "watch";
  bool stop = n == 2 && is(0, "channels") && is(1, "stop");
  // The free/busy query is a POST that reads.
  bool freeBusy = n == 1 && is(0, "freeBusy");
  bool write = method != "GET" && method != "HEAD" && !watch && !stop && !freeBusy;
  TduxSandboxCaller caller;
  // Authorization comes before body parsing, so a refused token gets its 401 or 403 even when the
  // body is malformed.
  if (!aAuth.Authorize(aRequest, write, caller, aResponse)) return;

  json body = json::object();
  // Only POST, PUT and PATCH bodies are read. An empty body stays an empty object, and JSON that
  // is not an object is a parse error.
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    if (!aRequest.Body.empty()) {
      body = SandboxParseJSON(aRequest.Body);
      if (body.is_discarded() || !body.is_object()) {
        aResponse.SetError(400, "Parse Error", "parseError");
        return;
      }
    }
  }
  TduxSandboxCalendarParams params = aRequest.QueryParams();
  std::string fields;
  // If "fields" appears more than once, the last one wins.
  for (const auto& [name, value] : params)
    if (name == "fields") fields = value;
  // The notification choice of event writes: nothing is sent (the store records whom the service would have
  // written to), but a value the service does not know is refused as there.
  for (const auto& [name, value] : params)
    if (name == "sendUpdates" && value != "all" && value != "externalOnly" && value != "none") {
      aResponse.SetError(400, "Invalid value for: sendUpdates", "invalid");
      return;
    }
  TduxSandboxCalendarConditions cond{aRequest.Header("if-match"), aRequest.Header("if-none-match")};
  const std::string& who = caller.Email;
  bool patch = method == "PATCH";
  // PUT and PATCH both go to the update methods, and the patch flag tells them which one it was.
  bool replace = method == "PUT" || patch;
  std::string watchedUri = "https://" + aRequest.Authority + aRequest.Path.substr(0, aRequest.Path.size() -
                                                                                  (watch ? 6 : 0)) + "?alt=json";

  if (n >= 1 && is(0, "calendars")) {
    if (n == 1) {
      if (method == "POST") return Send(aStore.CalendarInsert(who, body), aResponse, fields);
    } else if (n == 2) {
      const std::string& id = seg[1];
      if (method == "GET") return Send(aStore.CalendarGet(who, id, cond), aResponse, fields);
      if (replace) return Send(aStore.CalendarUpdate(who, id, body, patch, cond), aResponse, fields);
      if (method == "DELETE") return Send(aStore.CalendarDelete(who, id, cond), aResponse, fields);
    } else if (n == 3 && is(2, "clear")) {
      if (method == "POST") return Send(aStore.CalendarClear(who, seg[1]), aResponse, fields);
    } else if (is(2, "acl")) {
      const std::string& id = seg[1];
      if (n == 3 && method == "GET") return Send(aStore.AclList(who, id, params), aResponse, fields);
      if (n == 3 && method == "POST") return Send(aStore.AclInsert(who, id, body), aResponse, fields);
      // At four segments, "watch" is taken before the acl rule id, so a POST to acl/watch always
      // sets up a channel.
      if (n == 4 && watch) return Send(aStore.Watch(who, id, watchedUri, body), aResponse, fields);
      if (n == 4) {
        if (method == "GET") return Send(aStore.AclGet(who, id, seg[3], cond), aResponse, fields);
        if (replace) return Send(aStore.AclUpdate(who, id, seg[3], body, patch, cond), aResponse, fields);
        if (method == "DELETE") return Send(aStore.AclDelete(who, id, seg[3], cond), aResponse, fields);
      }
    } else if (is(2, "events")) {
      const std::string& id = seg[1];
      if (n == 3 && method == "GET") return Send(aStore.EventList(who, id, params), aResponse, fields);
      if (n == 3 && method == "POST") return Send(aStore.EventInsert(who, id, body, params), aResponse, fields);
      if (n == 4 && watch) return Send(aStore.Watch(who, id, watchedUri, body), aResponse, fields);
      // The methods named by a last segment, which is then no event id.
      auto param = [&](const char* aName) {
        for (const auto& [name, value] : params)
          if (name == aName) return value;
        return std::string();
      };
      // The special names are checked before the event-id routes, but only for their own method,
      // so a GET of events/import reaches EventGet with the id "import".
      if (n == 4 && is(3, "import") && method == "POST")
        return Send(aStore.EventImport(who, id, body, params), aResponse, fields);
      if (n == 4 && is(3, "quickAdd") && method == "POST")
        return Send(aStore.EventQuickAdd(who, id, param("text"), params), aResponse, fields);
      if (n == 5 && is(4, "move") && method == "POST")
        return Send(aStore.EventMove(who, id, seg[3], param("destination"), params), aResponse, fields);
      if (n == 5 && is(4, "instances") && method == "GET")
        return Send(aStore.EventInstances(who, id, seg[3], params), aResponse, fields);
      if (n == 4) {
        if (method == "GET") return Send(aStore.EventGet(who, id, seg[3], cond, params), aResponse, fields);
        if (replace) return Send(aStore.EventUpdate(who, id, seg[3], body, patch, cond, params), aResponse, fields);
        if (method == "DELETE") return Send(aStore.EventDelete(who, id, seg[3], cond, params), aResponse, fields);
      }
    }
  } else if (n >= 3 && is(0, "users") && is(1, "me") && is(2, "calendarList")) {
    if (n == 3 && method == "GET") return Send(aStore.CalendarListList(who, params), aResponse, fields);
    if (n == 3 && method == "POST") return Send(aStore.CalendarListInsert(who, body, params), aResponse, fields);
    // The calendar list is watched with an empty calendar id.
    if (n == 4 && watch) return Send(aStore.Watch(who, {}, watchedUri, body), aResponse, fields);
    if (n == 4) {
      const std::string& id = seg[3];
      if (method == "GET") return Send(aStore.CalendarListGet(who, id, cond), aResponse, fields);
      if (replace) return Send(aStore.CalendarListUpdate(who, id, body, patch, params, cond), aResponse, fields);
      if (method == "DELETE") return Send(aStore.CalendarListDelete(who, id, cond), aResponse, fields);
    }
  } else if (freeBusy) {
    if (method == "POST") return Send(aStore.FreeBusy(who, body), aResponse, fields);
  } else if (stop) {
    if (method == "POST") return Send(aStore.ChannelStop(who, body), aResponse, fields);
  }
  // Any path or method not matched above ends in 404, including a known path with the wrong
  // method.
  aResponse.SetError(404, "Not Found", "notFound");
}

void RegisterSandboxCalendarRoutes(TduxSandboxRouter& aRouter, TduxSandboxCalendarStore& aStore,
                                   const TduxSandboxCalendarAuth& aAuth) {
  // The lambda keeps references to the store and the auth, so both must outlive the router's use
  // of this route.
  aRouter.Add("", kSandboxCalendarRoot, [&aStore, &aAuth](const TduxSandboxRequest& q, TduxSandboxResponse& r) {
    HandleSandboxCalendarRequest(aStore, aAuth, q, r);
  });
}

void RegisterSandboxCalendarTestRoutes(TduxSandboxRouter& aRouter, TduxSandboxCalendarStore& aStore) {
  // The mail listing is served without Authorize, so it needs no token.
  aRouter.Add("GET", "/sandbox/mail", [&aStore](const TduxSandboxRequest&, TduxSandboxResponse& r) {
    r.SetJSON(200, json({{"items", aStore.MailRecords()}}).dump(-1, ' ', false, json::error_handler_t::replace));
  });
}
