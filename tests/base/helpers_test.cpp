/*
 * Tests the base helpers: freeing objects held by unique_ptr, handing calls to the main thread,
 * text and mask matching, bounded decimal parsing, UTF-8/UTF-16 conversion, Base64, JSON escaping,
 * digests, tick differences, byte streams and delimited lists. The main-thread tests either clear
 * the dispatcher with SetMainThreadDispatcher(nullptr) or create a DispatcherScope and drive its
 * Dispatcher by hand through PumpUntil, WaitForPending, Pending and DropAll. Those tests depend on
 * the order of steps: the worker queues a call, and the test thread pumps it or drops it. The
 * other tests are tables of inputs and expected outputs, each checked on its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "duxBase_Classes.h"
#include "duxBase_Helpers.h"
#include "test_dispatcher.h"

namespace {

// ---- Freeing ---------------------------------------------------------------------------------

struct SeesReference {
  // Points back at the unique_ptr that owns this object, so the destructor can look at that
  // pointer while it is being destroyed.
  std::unique_ptr<SeesReference>* Ref = nullptr;
  bool* RefWasEmpty = nullptr;
  // Records whether the owning pointer was already null when destruction began.
  ~SeesReference() { *RefWasEmpty = (*Ref == nullptr); }
};

TEST(FreeObject, ClearsTheReferenceBeforeDestroying) {
  bool refWasEmpty = false;
  std::unique_ptr<SeesReference> ref = std::make_unique<SeesReference>();
  ref->Ref = &ref;
  ref->RefWasEmpty = &refWasEmpty;
  // FreeObject has to reset the reference before the object's destructor runs; otherwise
  // refWasEmpty stays false.
  FreeObject(ref);
  EXPECT_EQ(ref, nullptr);
  EXPECT_TRUE(refWasEmpty);
  // A second call on the now null pointer must do nothing and must not fail.
  FreeObject(ref);  // an empty reference is fine
}

struct ThrowsOnDestroy {
  // noexcept(false) is required: with the implicit noexcept, this throw would call std::terminate
  // instead of reaching FreeObjectQuiet.
  ~ThrowsOnDestroy() noexcept(false) { throw std::runtime_error("boom"); }
};

TEST(FreeObject, QuietSwallowsAFailingDestructor) {
  auto ref = std::make_unique<ThrowsOnDestroy>();
  EXPECT_NO_THROW(FreeObjectQuiet(ref));
  // The reference is still cleared even though the destructor threw.
  EXPECT_EQ(ref, nullptr);
}

// ---- Main-thread hand-over -------------------------------------------------------------------

TEST(MainThread, WithoutDispatcherEverythingRunsHere) {
  // With no dispatcher, the default event mode is neNoSync and both hand-over calls run inline on
  // the caller's thread, so an exception reaches the caller directly.
  SetMainThreadDispatcher(nullptr);
  EXPECT_EQ(DefaultNotifyEvents(), TwsNotifyEvent::neNoSync);
  const auto self = std::this_thread::get_id();
  std::thread::id queuedOn, syncedOn;
  QueueToMainThread([&] { queuedOn = std::this_thread::get_id(); });
  SynchronizeWithMainThread([&] { syncedOn = std::this_thread::get_id(); });
  EXPECT_EQ(queuedOn, self);
  EXPECT_EQ(syncedOn, self);
  EXPECT_THROW(SynchronizeWithMainThread([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST(MainThread, QueueFromWorkerRunsOnlyWhenTheMainThreadPumps) {
  DispatcherScope scope;
  // A dispatcher makes asynchronous the default mode.
  EXPECT_EQ(DefaultNotifyEvents(), TwsNotifyEvent::neAsynchronous);
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    QueueToMainThread([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  // The worker has already finished when join returns, so a false ran here proves the call only
  // waits in the queue.
  worker.join();  // the worker did not wait for the call
  EXPECT_FALSE(ran);
  // PumpUntil runs queued calls on the test thread until the predicate holds; ASSERT stops the
  // test if it returns false.
  ASSERT_TRUE(scope.Dispatcher->PumpUntil([&] { return ran.load(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainThread, SynchronizeFromWorkerWaitsAndRethrows) {
  DispatcherScope scope;
  std::thread::id ranOn;
  std::promise<std::string> outcome;
  std::thread worker([&] {
    // The first call shows where the code runs; the second shows that an exception thrown on the
    // main thread is thrown again in the waiting worker.
    SynchronizeWithMainThread([&] { ranOn = std::this_thread::get_id(); });
    try {
      SynchronizeWithMainThread([] { throw std::runtime_error("from main"); });
      outcome.set_value("no exception");
    } catch (const std::runtime_error& e) {
      outcome.set_value(e.what());
    }
  });
  auto result = outcome.get_future();
  // The future is polled with a zero wait, so pumping goes on until the worker has passed both
  // synchronous calls.
  ASSERT_TRUE(scope.Dispatcher->PumpUntil(
      [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(result.get(), "from main");
}

TEST(MainThread, SynchronizeOnTheMainThreadRunsInline) {
  DispatcherScope scope;
  bool ran = false;
  SynchronizeWithMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);
  // Pending() of 0 shows the inline call never went through the queue.
  EXPECT_EQ(scope.Dispatcher->Pending(), 0u);
}

TEST(MainThread, ADroppedSynchronousCallDoesNotHangItsCaller) {
  DispatcherScope scope;
  std::promise<bool> threw;
  std::thread worker([&] {
    try {
      SynchronizeWithMainThread([] {});
      threw.set_value(false);
    } catch (...) {
      threw.set_value(true);
    }
  });
  // Waits until the worker's call is queued before dropping it; dropping earlier would test
  // nothing.
  ASSERT_TRUE(scope.Dispatcher->WaitForPending(1));
  scope.Dispatcher->DropAll();
  auto result = threw.get_future();
  // The 20 s bound turns a caller that hangs on a dropped call into a failure instead of a stuck
  // test.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  worker.join();
}

// ---- Text ------------------------------------------------------------------------------------

TEST(Text, ReplaceText) {
  struct Case {
    // Cases: "aaa" with "aa" gives "ba" because matches are taken left to right without overlap,
    // and an empty search string leaves the text as it is.
    const char *text, *search, *replace, *expected;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "aa", "b", "ba"},        // left to right, no overlap
      {"abab", "ab", "abab", "abababab"},  // no rescanning of replaced text
      {"Hello", "h", "J", "Hello"},    // case-sensitive
      {"x%20y", "%20", "", "xy"},      // empty replacement deletes
      {"abc", "", "z", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceText(c.text, c.search, c.replace), c.expected) << c.text;
}

TEST(Text, CaseInsensitiveSearches) {
  EXPECT_TRUE(TextContainsIgnoreCase("GET / http/1.1", "HTTP/1.1"));
  EXPECT_FALSE(TextContainsIgnoreCase("GET /", "post"));
  // Empty-needle rules differ: containment of "" is false, but every text starts with "".
  EXPECT_FALSE(TextContainsIgnoreCase("abc", ""));
  EXPECT_TRUE(TextStartsIgnoreCase("Content-Type: x", "content-type"));
  EXPECT_FALSE(TextStartsIgnoreCase("Con", "content"));
  EXPECT_TRUE(TextStartsIgnoreCase("abc", ""));
  // Case folding touches ASCII letters only; the accented letter passes through unchanged.
  EXPECT_EQ(UpperCase("aBc-é"), "ABC-é");
  EXPECT_EQ(LowerCase("AbC-É"), "abc-É");
  EXPECT_EQ(Trim(" \t\r\n x y \r\n"), "x y");
  EXPECT_EQ(Trim("   "), "");
}

TEST(Text, MatchesMask) {
  struct Case {
    // Matching ignores case (http matches HTTP, B matches [abc]); ? is one character, [..] a set
    // or range, [!..] its complement.
    const char *text, *mask;
    bool expected;
  } cases[] = {
      {"GET / HTTP/1.1", "*HTTP/1.*", true},
      {"GET / http/1.0", "*HTTP/1.*", true},
      {"GET / HTTP/2", "*HTTP/1.*", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "*", true},
      {"", "*", true},
      {"", "?", false},
      {"b1", "[a-c]1", true},
      {"d1", "[a-c]1", false},
      {"d1", "[!a-c]1", true},
      {"B", "[abc]", true},
      {"aXbXc", "a*b*c", true},
      {"aXbXd", "a*b*c", false},
      {"é", "?", true},  // one character, not one byte
      {"a[b", "a[b", true},  // an unclosed bracket stands for itself
  };
  for (const auto& c : cases) EXPECT_EQ(TextMatchesMask(c.text, c.mask), c.expected) << c.text << " ~ " << c.mask;
}

// Numbers a peer sends (content-length, :status, a port): digits only, bounded, no overflow.
TEST(Text, TryParseDecimal) {
  struct Case {
    const char* Text;
    // MaxDigits bounds the digit count, and leading zeros count: "00000000000000000007" is 20
    // digits and passes only because the limit is 20.
    std::size_t MaxDigits;
    bool Valid;
    uint64_t Value;
  } cases[] = {
      {"0", 19, true, 0},
      {"200", 3, true, 200},
      {"1234", 3, false, 0},
      {"", 19, false, 0},
      {"+1", 19, false, 0},
      {" 1", 19, false, 0},
      {"1 ", 19, false, 0},
      {"12a", 19, false, 0},
      {"-1", 19, false, 0},
      {"18446744073709551615", 20, true, UINT64_MAX},
      {"18446744073709551616", 20, false, 0},
      {"99999999999999999999", 20, false, 0},
      {"00000000000000000007", 20, true, 7},
  };
  for (const auto& c : cases) {
    // The 12345 sentinel must survive every rejected input, so a failed parse never writes the
    // output.
    uint64_t value = 12345;
    EXPECT_EQ(TryParseDecimal(c.Text, value, c.MaxDigits), c.Valid) << c.Text;
    EXPECT_EQ(value, c.Valid ? c.Value : 12345u) << c.Text;
  }
}

TEST(Text, GuidIsThirtyTwoUpperHexDigitsOfARandomVersion4Guid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string g = NewGuidText();
    ASSERT_EQ(g.size(), 32u) << g;
    for (char c : g) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << g;
    // With no dashes, index 12 is the version digit and index 16 the variant digit, which must be
    // 8, 9, A or B.
    EXPECT_EQ(g[12], '4') << g;
    EXPECT_NE(std::string("89AB").find(g[16]), std::string::npos) << g;
    seen.insert(g);
  }
  // 200 distinct values out of 200 draws rules out a fixed or barely varying generator.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Text, ApplicationFolderIsTheExecutablesFolder) {
  const std::string folder = GetApplicationFolder();
  ASSERT_FALSE(folder.empty());
  // The trailing slash lets callers append a file name directly.
  EXPECT_EQ(folder.back(), '/');
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Text, OpenSSLFolderIsKept) {
  SetOpenSSLLibraryFolder("/opt/ssl/");
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "/opt/ssl/");
  // An empty folder is stored as empty, not replaced by a default.
  SetOpenSSLLibraryFolder("");
  EXPECT_EQ(GetOpenSSLLibraryFolder(), "");
}

// ---- UTF-8 / UTF-16 --------------------------------------------------------------------------

TEST(Unicode, SurrogatePairsAndInvalidInput) {
  // A code point above U+FFFF takes four UTF-8 bytes and two UTF-16 units, a surrogate pair.
  EXPECT_EQ(UTF8ToUTF16("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00}));
  EXPECT_EQ(UTF16ToUTF8(std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00}), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Lone surrogates, stray continuation bytes, overlong forms and encoded surrogates become U+FFFD.
  EXPECT_EQ(UTF16ToUTF8(std::u16string{0xD83D, u'x', 0xDE00}), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(UTF8ToUTF16("\x80"), std::u16string{0xFFFD});
  // Each byte of an invalid sequence becomes its own U+FFFD: two bytes give two and three give
  // three, while a sequence cut short gives a single one.
  EXPECT_EQ(UTF8ToUTF16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));
  EXPECT_EQ(UTF8ToUTF16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(UTF8ToUTF16("\xE2\x82"), std::u16string{0xFFFD});  // cut short
  EXPECT_EQ(UTF8ToText(StringToBytes("ok\xFF\xC3\xA9")), "ok\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(BytesToString(TextToUTF8("é")), "é");
  std::string s;
  AppendUTF8(s, 0x1F600);
  // 0x110000 is past the last Unicode code point, so it is appended as U+FFFD.
  AppendUTF8(s, 0x110000);
  EXPECT_EQ(s, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// ---- Encodings and digests -------------------------------------------------------------------

TEST(Base64, EncodeTextTable) {
  struct Case {
    // With utf8 false the text is first reduced to one byte per character, and a character with no
    // such byte becomes '?'.
    const char* text;
    bool utf8;
    const char* expected;
  } cases[] = {
      {"", true, ""},
      {"ab", true, "YWI="},
      {"abc", true, "YWJj"},
      {"abcd", false, "YWJjZA=="},
      {"\xC3\xA9", true, "w6k="},   // é as UTF-8
      {"\xC3\xA9", false, "6Q=="},  // é as a single Latin-1 byte
      {"\xE2\x82\xAC", false, "Pw=="},  // € has no Latin-1 byte: '?'
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64Text(c.text, c.utf8), c.expected) << c.text;
  // One line however long.
  EXPECT_EQ(EncodeBase64(std::string(300, 'x')).find('\n'), std::string::npos);
}

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  // Lengths 0 to 69 cover all three remainders mod 3, so every padding case is round-tripped in
  // both alphabets.
  for (std::size_t n = 0; n < 70; ++n) {
    TBytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 250);
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes) << n;
    const std::string url = EncodeBase64URL(bytes);
    // The URL alphabet has no '+' or '/', and its encoder writes no '=' padding.
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
    EXPECT_EQ(DecodeBase64URL(url), bytes) << n;
  }
}

TEST(Base64, DecodingRules) {
  // Blanks and line breaks inside the input are skipped, and missing padding is accepted.
  EXPECT_EQ(BytesToString(DecodeBase64(" YW\r\nJj ZA== ")), "abcd");  // blanks skipped
  EXPECT_EQ(BytesToString(DecodeBase64("YWJjZA")), "abcd");          // padding optional
  EXPECT_EQ(EncodeBase64(TBytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(EncodeBase64URL(TBytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(DecodeBase64URL("-_8="), (TBytes{0xFB, 0xFF}));
  // The bad inputs are a character outside the alphabet, a lone character, data after padding, too
  // much padding, padding alone, and a length of 1 mod 4.
  for (const char* bad : {"YWJ*", "Y", "YQ=a", "YQ===", "=", "YWJjZ"})
    EXPECT_THROW(DecodeBase64(bad), std::invalid_argument) << bad;
  // The URL decoder rejects '+' and '/' but accepts '=' padding.
  EXPECT_THROW(DecodeBase64URL("+/8"), std::invalid_argument);
}

TEST(EscapeJSONText, Table) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"plain text ~", "plain text ~"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"/\\", "\\\"\\/\\\\"},
      {std::string("\x00\x01\x1F", 3), "\\u0000\\u0001\\u001F"},
      {"\x7F", "\\u007F"},
      {"\xC3\xA9", "\\u00E9"},
      {"\xE2\x82\xAC", "\\u20AC"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},  // one code point, two UTF-16 units
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSONText(c.text), c.expected) << c.expected;
}

TEST(Digest, SHA2OfKnownInput) {
  const TBytes abc = StringToBytes("abc");
  EXPECT_EQ(BytesToHex(SHA256Digest(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(BytesToHex(SHA384Digest(abc)),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(BytesToHex(SHA512Digest(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d"
            "4423643ce80e2a9ac94fa54ca49f");
  // The second argument gives upper-case hex; lower case is the default, as the lines above show.
  EXPECT_EQ(BytesToHex(SHA256Digest({}), true),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

// ---- Ticks -----------------------------------------------------------------------------------

TEST(Ticks, DifferenceSurvivesTheWrap) {
  // Worked number: 5 ticks up to 4294967295, one more to wrap to 0, then 5 more, which makes 11.
  EXPECT_EQ(GetTickDiff(4294967290u, 5u), 11u);
  EXPECT_EQ(GetTickDiff(100u, 250u), 150u);
  const uint32_t start = GetTicks();
  // One minute is a generous bound for two calls in a row.
  EXPECT_LT(GetTickDiff(start, GetTicks()), 60000u);
}

// ---- Bytes and streams -----------------------------------------------------------------------

TEST(Bytes, AppendAndCopy) {
  TBytes target{1, 2, 3};
  target.reserve(3);
  const uint8_t* before = target.data();
  AppendBytes(TBytes{}, target);
  // Appending nothing must leave the buffer in place, not even reallocate it.
  EXPECT_EQ(target.data(), before);  // not even reallocated
  EXPECT_EQ(target, (TBytes{1, 2, 3}));
  AppendBytes(TBytes{4, 5}, target);
  EXPECT_EQ(target, (TBytes{1, 2, 3, 4, 5}));
  uint8_t dest[3] = {9, 9, 9};
  // A zero count copies nothing, so dest keeps its 9s.
  CopyBytes(target.data(), dest, 0);
  EXPECT_EQ(dest[0], 9);
  CopyBytes(target.data(), dest, 2);
  EXPECT_EQ(dest[1], 2);
}

TEST(Bytes, StreamHoldsACopyAndReadsOutFromItsPosition) {
  TBytes source{1, 2, 3, 4};
  TduxBytesStream stream(source);
  // The stream took its own copy, so this change must not show in it.
  source[0] = 42;
  EXPECT_EQ(stream.Position(), 0u);
  TBytes out;
  stream.GetBytes(out);
  EXPECT_EQ(out, (TBytes{1, 2, 3, 4}));
  stream.SetPosition(2);
  // out is sized to the whole stream but filled from position 2, so its last two bytes stay 0.
  stream.GetBytes(out);  // sized to the stream, filled from the position
  EXPECT_EQ(out, (TBytes{3, 4, 0, 0}));
  stream.SetPosition(3);
  const uint8_t more[] = {7, 8};
  // Writing at position 3 overwrites the last byte and extends the stream by one.
  stream.Write(more, 2);
  EXPECT_EQ(stream.Data(), (TBytes{1, 2, 3, 7, 8}));
  TduxBytesStream empty{TBytes{}};
  empty.GetBytes(out);
  EXPECT_TRUE(out.empty());
}

TEST(Bytes, StreamsSharingBytesStayIndependent) {
  auto bytes = std::make_shared<TBytes>(TBytes{1, 2, 3});
  TduxBytesStream a;
  // Share adopts the buffer without copying and returns what the stream held before, nullptr when
  // it held nothing.
  EXPECT_EQ(a.Share(bytes), nullptr);
  EXPECT_EQ(a.Data().data(), bytes->data());  // no copy was made
  // The copy shares the bytes until it writes; that write gives b its own copy, leaving a and the
  // shared buffer as they were.
  TduxBytesStream b = a;
  const uint8_t nine = 9;
  b.Write(&nine, 1);  // writes go to b's own copy
  EXPECT_EQ(b.Data(), (TBytes{9, 2, 3}));
  EXPECT_EQ(a.Data(), (TBytes{1, 2, 3}));
  EXPECT_EQ(*bytes, (TBytes{1, 2, 3}));
  a.SetPosition(3);
  // Writing through a also detaches it from the shared buffer, which keeps its three bytes.
  a.Write(&nine, 1);
  EXPECT_EQ(a.Data(), (TBytes{1, 2, 3, 9}));
  EXPECT_EQ(*bytes, (TBytes{1, 2, 3}));
  // Share hands back what the stream held and starts at 0.
  auto next = std::make_shared<TBytes>(TBytes{5});
  auto previous = a.Share(next);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(*previous, (TBytes{1, 2, 3, 9}));
  EXPECT_EQ(a.Position(), 0u);
  EXPECT_EQ(a.Size(), 1u);
}

TEST(Bytes, DelimitedListSplitsOnlyAtTheDelimiter) {
  TduxDelimitedStringList list;
  // Splits at every comma and keeps spaces: the double comma gives an empty item, the trailing
  // comma an empty last one, and the text rebuilds unchanged.
  list.SetDelimitedText("a, b,,c d,");
  ASSERT_EQ(list.Count(), 5u);
  EXPECT_EQ(list[1], " b");
  EXPECT_EQ(list[2], "");
  EXPECT_EQ(list[3], "c d");
  EXPECT_EQ(list[4], "");
  EXPECT_EQ(list.DelimitedText(), "a, b,,c d,");
  list.Delimiter = ':';
  list.SetDelimitedText("x:y");
  EXPECT_EQ(list.Count(), 2u);
  list.SetDelimitedText("");
  // Empty text gives zero items, not one empty item.
  EXPECT_EQ(list.Count(), 0u);
}

TEST(ComponentBase, Version) {
  struct Component : TduxComponent_Base {};
  Component c;
  // A type deriving from TduxComponent_Base with nothing added already reports this version, and a
  // live object is not destroying.
  EXPECT_EQ(c.Version(), "2022.9.0");
  EXPECT_FALSE(c.IsDestroying());
}

}  // namespace
