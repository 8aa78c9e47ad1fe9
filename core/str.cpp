// UTF-8 text toolbox: byte-wise comparison, search, wildcard matching, trimming, splitting, copying, parsing,
// random and UUID texts, string tables and hexadecimal conversions.
#include "core/str.h"

#include "core/check.h"
#include "core/random.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// No end offset in a view can reach this value, so FindForward can return 0 or the view's full
// length as real results.
constexpr size_t kNotFound = std::numeric_limits<size_t>::max();

// Works on unsigned bytes so that the subtraction in Str_CompareNoCase puts bytes from 0x80 upward
// after ASCII.
inline unsigned char Lower(unsigned char c) {
    return static_cast<unsigned char>(Str_LowerChar(static_cast<char>(c)));
}

inline bool SameByte(char a, char b, bool ignoreCase) {
    return a == b || (ignoreCase && Str_LowerChar(a) == Str_LowerChar(b));
}

// An empty set does not mean "nothing to trim": it selects the whitespace test. The trimming
// functions all get their default behaviour from this.
bool InSet(char c, std::string_view set) {
    if (set.empty())
        return Str_IsSpaceChar(c);
    return set.find(c) != std::string_view::npos;
}

// Writes the result even when it is null, so a failed search clears the caller's pointer instead
// of leaving an old one. A null found asks only for the yes or no.
template <typename Found> inline bool SetFound(Found **found, Found *value) {
    if (found != nullptr)
        *found = value;
    return value != nullptr;
}

// An empty prefix matches any text, because the loop ends before the first comparison.
bool StartsWithImpl(const char *text, const char *prefix, bool ignoreCase) {
    for (; *prefix != 0; ++text, ++prefix) {
        if (!SameByte(*text, *prefix, ignoreCase))
            return false; // also ends at the text's terminator, which differs from every prefix byte
    }
    return true;
}

// Compares the tail together with its terminator, which is possible because tail and suffix have
// the same length by then. For "a.txt" and ".txt" the tail starts at 5 - 4 = 1.
bool EndsWithImpl(const char *text, const char *suffix, bool ignoreCase) {
    size_t suffixLength = strlen(suffix);
    if (suffixLength == 0)
        return true;
    size_t textLength = strlen(text);
    if (textLength < suffixLength)
        return false;
    const char *tail = text + textLength - suffixLength;
    return ignoreCase ? Str_EqualNoCase(tail, suffix) : Str_Equal(tail, suffix);
}

// Tries the needle at each position, so the cost grows with text length times needle length. Empty
// text finds nothing, not even an empty needle; in non-empty text an empty needle is found at the
// start.
bool FindImpl(const char *text, const char *needle, const char **found, bool ignoreCase) {
    if (*text != 0) {
        for (const char *p = text; *p != 0; ++p) {
            if (StartsWithImpl(p, needle, ignoreCase))
                return SetFound(found, p);
        }
    }
    return SetFound<const char>(found, nullptr);
}

// ---- Wildcard matching ----
//
// A pattern byte that equals the terminator ends the pattern only where the view has been used up (or after a
// final '*'); while view bytes remain it is compared like any other byte. So the view matches exactly when it
// matches some prefix P[0, r) of the pattern in the plain '*'-wildcard sense, where P[r] is the terminator or the
// NUL. Each such r is a candidate end. For a candidate r after the last '*' before it, the pattern up to r is
// S0 * S1 * ... * Sj[0, t): S0 must be a prefix of the view, Sj[0, t) a suffix, and S1 .. Sj-1 must fit in order
// between them; leftmost placement is optimal, so one greedy left-to-right pass with a linear substring search
// decides every candidate at once.

// Room for the tables of short segments without touching the heap.
template <typename T> class Scratch {
public:
    // Hands out the same storage on each call, so a new call invalidates what the previous one
    // returned. The contents are unset or left over, and the caller must fill them before reading.
    T *Get(size_t n) {
        if (n <= kInline)
            return inline_;
        heap_.resize(n);
        return heap_.data();
    }

private:
    static constexpr size_t kInline = 128;
    T inline_[kInline];
    std::vector<T> heap_;
};

// Fills the Knuth-Morris-Pratt table: failure[i] is the length of the longest proper prefix of
// segment[0..i] that is also its suffix. "abab" gives 0, 0, 1, 2. The array must hold
// segment.size() entries.
void BuildFailure(std::string_view segment, bool ignoreCase, uint32_t *failure) {
    if (segment.empty())
        return;
    failure[0] = 0;
    size_t k = 0;
    for (size_t i = 1; i < segment.size(); ++i) {
        // On a mismatch, falls back to the next shorter prefix that still ends here, rather than
        // starting over; this keeps the construction linear.
        while (k > 0 && !SameByte(segment[i], segment[k], ignoreCase))
            k = failure[k - 1];
        if (SameByte(segment[i], segment[k], ignoreCase))
            ++k;
        failure[i] = static_cast<uint32_t>(k);
    }
}

// One step of the segment's matching automaton: the length of the longest prefix of the segment that ends at c.
inline size_t Advance(std::string_view segment, const uint32_t *failure, size_t state, char c, bool ignoreCase) {
    // A state equal to the segment's length has no next byte to compare, so it must fall back
    // first. Testing that before reading segment[state] keeps the access inside the segment.
    while (state > 0 && (state == segment.size() || !SameByte(c, segment[state], ignoreCase)))
        state = failure[state - 1];
    // The size test also covers an empty segment, whose state stays at 0.
    if (state < segment.size() && SameByte(c, segment[state], ignoreCase))
        ++state;
    return state;
}

// End of the leftmost occurrence of the segment in view[from, n), or kNotFound.
size_t FindForward(std::string_view view, size_t from, std::string_view segment, const uint32_t *failure,
                   bool ignoreCase) {
    // Two stars in a row give an empty segment; it takes up no bytes and ends where the search
    // starts.
    if (segment.empty())
        return from;
    size_t state = 0;
    for (size_t i = from; i < view.size(); ++i) {
        state = Advance(segment, failure, state, view[i], ignoreCase);
        // The first time the automaton reaches the full length marks the leftmost occurrence. The
        // result is the offset just after it, ready to be the next starting point.
        if (state == segment.size())
            return i + 1;
    }
    return kNotFound;
}

// The caller must make sure that both the view and the pattern hold at least length bytes; nothing
// is checked here.
bool EqualPrefix(std::string_view view, const char *pattern, size_t length, bool ignoreCase) {
    for (size_t i = 0; i < length; ++i) {
        if (!SameByte(view[i], pattern[i], ignoreCase))
            return false;
    }
    return true;
}

} // namespace

// ---- Comparison ----

int Str_Compare(const char *a, const char *b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    if (a == b)
        return 0;
    // Testing only a for the terminator is enough: if the bytes are equal and a has not ended,
    // neither has b.
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    // Bytes are compared as signed values, so those from 0x80 upward sort before ASCII and even
    // before the end of the text: "\x80" against "" gives -128. Str_CompareNoCase orders such
    // bytes the other way round.
    return static_cast<int>(static_cast<signed char>(*a)) - static_cast<int>(static_cast<signed char>(*b));
}

// Returns the difference of the first folded bytes that differ, taken as unsigned values. The
// order for non-ASCII bytes therefore differs from Str_Compare, and lists sorted with one must not
// be searched with the other.
int Str_CompareNoCase(const char *a, const char *b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    if (a == b)
        return 0;
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    while (*x != 0 && Lower(*x) == Lower(*y)) {
        ++x;
        ++y;
    }
    return static_cast<int>(Lower(*x)) - static_cast<int>(Lower(*y));
}

bool Str_Equal(const char *a, const char *b) {
    return Str_Compare(a, b) == 0;
}

bool Str_EqualNoCase(const char *a, const char *b) {
    return Str_CompareNoCase(a, b) == 0;
}

// Equal means that the first n bytes agree or that both texts end together before that. With n of
// 0 the texts count as equal.
bool Str_EqualN(const char *a, const char *b, size_t n) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    if (a == b)
        return true;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
        // Both texts end here, since the bytes were just found equal; what follows the terminators
        // must not be read.
        if (a[i] == 0)
            return true;
    }
    return true;
}

bool Str_EqualNNoCase(const char *a, const char *b, size_t n) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    if (a == b)
        return true;
    for (size_t i = 0; i < n; ++i) {
        if (!SameByte(a[i], b[i], true))
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

bool Str_StartsWith(const char *text, const char *prefix) {
    CHECK_POINTER(text);
    CHECK_POINTER(prefix);
    return text == prefix || StartsWithImpl(text, prefix, false);
}

bool Str_StartsWithNoCase(const char *text, const char *prefix) {
    CHECK_POINTER(text);
    CHECK_POINTER(prefix);
    return text == prefix || StartsWithImpl(text, prefix, true);
}

bool Str_EndsWith(const char *text, const char *suffix) {
    CHECK_POINTER(text);
    CHECK_POINTER(suffix);
    return text == suffix || EndsWithImpl(text, suffix, false);
}

bool Str_EndsWithNoCase(const char *text, const char *suffix) {
    CHECK_POINTER(text);
    CHECK_POINTER(suffix);
    return text == suffix || EndsWithImpl(text, suffix, true);
}

// The sizes decide where comparison stops, so a NUL inside a view is compared like any other byte.
bool StringView_EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Str_LowerChar(a[i]) != Str_LowerChar(b[i]))
            return false;
    return true;
}

bool StringView_StartsWithNoCase(std::string_view view, const char *prefix) {
    CHECK_POINTER(prefix);
    size_t length = strlen(prefix);
    if (length == 0)
        return true;
    // EqualPrefix reads length bytes of the view without checking, so a shorter view has to be
    // turned away first.
    if (view.size() < length)
        return false;
    return EqualPrefix(view, prefix, length, true);
}

// ---- Searching ----

bool Str_FindChar(const char *text, char c, const char **found) {
    CHECK_POINTER(text);
    // The terminator does not count as part of the text here: searching for 0 reports nothing
    // found, whereas Str_FindLastChar returns the terminator's position.
    if (c != 0) {
        for (const char *p = text; *p != 0; ++p) {
            if (*p == c)
                return SetFound(found, p);
        }
    }
    return SetFound<const char>(found, nullptr);
}

bool Str_HasChar(const char *text, char c) {
    return Str_FindChar(text, c, nullptr);
}

bool Str_FindCharN(const char *text, size_t n, char c, const char **found) {
    CHECK_POINTER(text);
    if (c != 0) {
        // The index is tested before the byte is read, so a buffer of n bytes without a terminator
        // can be searched.
        for (size_t i = 0; i < n && text[i] != 0; ++i) {
            if (text[i] == c)
                return SetFound(found, text + i);
        }
    }
    return SetFound<const char>(found, nullptr);
}

bool Str_FindLastChar(const char *text, char c, const char **found) {
    CHECK_POINTER(text);
    const char *last = nullptr;
    const char *p = text;
    for (; *p != 0; ++p) {
        if (*p == c)
            last = p;
    }
    // After the loop p stands on the terminator, which is the answer when 0 is searched for.
    if (c == 0)
        last = p;
    return SetFound(found, last);
}

bool Str_FindLastCharThunk(const char *text, char c, const char **found) {
    return Str_FindLastChar(text, c, found);
}

bool Str_FindAnyChar(const char *text, const char *set, const char **found) {
    CHECK_POINTER(text);
    CHECK_POINTER(set);
    if (*set != 0) {
        for (const char *p = text; *p != 0; ++p) {
            // strchr would also match the set's own terminator, but *p cannot be 0 inside this
            // loop.
            if (strchr(set, *p) != nullptr)
                return SetFound(found, p);
        }
    }
    return SetFound<const char>(found, nullptr);
}

bool Str_FindLastAnyChar(const char *text, const char *set, const char **found) {
    CHECK_POINTER(text);
    CHECK_POINTER(set);
    const char *last = nullptr;
    // With an empty set there is nothing to look for, so last stays null and the caller's pointer
    // is cleared.
    if (*set != 0) {
        for (const char *p = text; *p != 0; ++p) {
            if (strchr(set, *p) != nullptr)
                last = p;
        }
    }
    return SetFound(found, last);
}

bool Str_Find(const char *text, const char *needle, const char **found) {
    CHECK_POINTER(text);
    CHECK_POINTER(needle);
    // strstr would find an empty needle in empty text. Returning early makes this agree with the
    // case-insensitive search in FindImpl.
    if (*text == 0)
        return SetFound<const char>(found, nullptr);
    // The C library's search is linear in the text; the rules above it are the same.
    return SetFound(found, static_cast<const char *>(strstr(text, needle)));
}

bool Str_FindN(const char *buffer, size_t n, const char *needle, const char **found) {
    CHECK_POINTER(buffer);
    CHECK_POINTER(needle);
    size_t length = strlen(needle);
    // An empty needle is found at the start, but only when the buffer has at least one byte before
    // its end or a NUL, matching the rule for empty text in Str_Find.
    if (length == 0)
        return SetFound(found, n > 0 && buffer[0] != 0 ? buffer : nullptr);
    if (length <= n) {
        // Cannot wrap because length <= n was checked. With n = 5 and a needle of 2 bytes the
        // positions run from 0 to 3, so memcmp stays within the n bytes.
        for (size_t pos = 0; pos <= n - length; ++pos) {
            // The text ends at a NUL even when n is larger, so whatever lies behind it is not
            // searched.
            if (buffer[pos] == 0)
                break;
            if (memcmp(buffer + pos, needle, length) == 0)
                return SetFound(found, buffer + pos);
        }
    }
    return SetFound<const char>(found, nullptr);
}

bool Str_FindNoCase(const char *text, const char *needle, const char **found) {
    CHECK_POINTER(text);
    CHECK_POINTER(needle);
    return FindImpl(text, needle, found, true);
}

bool Str_ContainsNoCase(const char *text, const char *needle) {
    return Str_FindNoCase(text, needle, nullptr);
}

// Searches from the end backwards. An empty needle is found at the terminator, even in empty text,
// which differs from Str_Find.
bool Str_FindLast(const char *text, const char *needle, const char **found) {
    CHECK_POINTER(text);
    CHECK_POINTER(needle);
    size_t textLength = strlen(text);
    size_t needleLength = strlen(needle);
    if (needleLength <= textLength) {
        // The decrement inside the condition lets an unsigned position reach 0 and still stop. For
        // "abcabc" and "bc" pos starts at 6 - 2 + 1 = 5, and the first position tested is 4, which
        // matches.
        for (size_t pos = textLength - needleLength + 1; pos-- > 0;) {
            if (memcmp(text + pos, needle, needleLength) == 0)
                return SetFound(found, text + pos);
        }
    }
    return SetFound<const char>(found, nullptr);
}

const char *String_FindCharNoCase(const char *buffer, size_t length, char c) {
    // Tested before the pointer check, so a null buffer is accepted when its length is 0. The
    // search itself runs over all length bytes and does not stop at a NUL.
    if (length == 0)
        return nullptr;
    CHECK_POINTER(buffer);
    for (size_t i = 0; i < length; ++i) {
        if (SameByte(buffer[i], c, true))
            return buffer + i;
    }
    return nullptr;
}

ptrdiff_t StringView_FindNoCase(std::string_view view, std::string_view needle, size_t start) {
    // A start equal to the size is still allowed: an empty needle is then found at the very end.
    // It also keeps the subtraction in the loop below from wrapping.
    if (start > view.size())
        return -1;
    if (needle.empty())
        return static_cast<ptrdiff_t>(start);
    // The remaining length is compared rather than pos + needle.size(), which could overflow.
    // Since the needle is not empty, pos grows only while at least one byte remains, so it cannot
    // pass the view's end.
    for (size_t pos = start; needle.size() <= view.size() - pos; ++pos)
        if (EqualPrefix(view.substr(pos), needle.data(), needle.size(), true))
            return static_cast<ptrdiff_t>(pos);
    return -1;
}

ptrdiff_t StringView_RFindNoCase(std::string_view view, size_t start, std::string_view needle) {
    // An empty needle is found at start itself, or at the view's end if start lies beyond it.
    if (needle.empty())
        return static_cast<ptrdiff_t>(std::min(view.size(), start));
    if (needle.size() > view.size())
        return -1;
    // Clamps start to the last place where the needle still fits, so a very large start means
    // "from the end". With 10 bytes, a needle of 3 and start 9 the search begins at 7.
    size_t pos = std::min(start, view.size() - needle.size());
    for (;;) {
        if (EqualPrefix(view.substr(pos), needle.data(), needle.size(), true))
            return static_cast<ptrdiff_t>(pos);
        // Must come before the decrement, since pos is unsigned and would wrap around below 0.
        if (pos == 0)
            return -1;
        --pos;
    }
}

// ---- Wildcard matching ----

bool Str_MatchPattern(std::string_view view, const char *pattern, char terminator, bool ignoreCase) {
    CHECK_POINTER(pattern);
    // A star always acts as a wildcard in the loops below, so it could not end the pattern as
    // well.
    CHECK_ASSERT(terminator != '*', "Wildcard terminator cannot be '*'");
    const size_t n = view.size();

    // Only the part of the pattern holding at most n literal bytes can take part in a match; reading no further
    // keeps a long ';'-list from being scanned again for every entry.
    size_t cut = 0;
    // Stars cost no view bytes, so only the other pattern bytes are counted against n.
    size_t literals = 0;
    size_t stars = 0;
    for (; pattern[cut] != 0; ++cut) {
        if (pattern[cut] == '*') {
            ++stars;
        } else {
            // Leaves cut on the first literal that the view can no longer pay for, or on the NUL.
            // For the view "ab" and the pattern "ab;cd" that is index 2, the ';'.
            if (literals == n)
                break;
            ++literals;
        }
    }
    // Tells whether the pattern may end at r. Before cut only the terminator counts, because the
    // scan met no NUL there; at cut itself a NUL counts too. Callers must keep r <= cut.
    auto isEnd = [&](size_t r) {
        return r < cut ? pattern[r] == terminator : (pattern[cut] == terminator || pattern[cut] == 0);
    };

    // Candidates before the first '*' need the view to be exactly the pattern up to them.
    size_t firstStar = 0;
    // After this firstStar equals cut when the usable part of the pattern has no star.
    while (firstStar < cut && pattern[firstStar] != '*')
        ++firstStar;
    // Handles a match without any star: "ab" against "ab;cd" has n = 2, isEnd(2) is true because
    // of the ';', and both bytes agree.
    if (n <= firstStar && isEnd(n) && EqualPrefix(view, pattern, n, ignoreCase))
        return true;
    // From here on a star is needed, and what stands before the first one must begin the view. The
    // length tests come before EqualPrefix, which reads firstStar bytes of the view.
    if (stars == 0 || firstStar == cut || firstStar > n || !EqualPrefix(view, pattern, firstStar, ignoreCase))
        return false;

    // Both tables are reused for each segment; they keep heap memory, if any was needed, until the
    // function returns.
    Scratch<uint32_t> failureStore;
    Scratch<uint8_t> suffixStore;
    size_t placed = firstStar; // end of the greedy placement of the segments so far
    size_t segmentStart = firstStar + 1;
    // Each turn handles the segment between two stars. For the view "abcbd" and "a*b*d", placed
    // starts at 1; "b" is found at index 1, so placed becomes 2; "d" is the last segment, is a
    // suffix of the view and fits in the 5 - 2 = 3 bytes left, so the result is true.
    for (;;) {
        size_t segmentEnd = segmentStart;
        bool hasCandidate = false;
        while (segmentEnd < cut && pattern[segmentEnd] != '*') {
            // A terminator inside the segment may end the pattern there or be an ordinary byte.
            // Noting it here saves building the suffix table for segments where the pattern cannot
            // end.
            hasCandidate = hasCandidate || pattern[segmentEnd] == terminator;
            ++segmentEnd;
        }
        // The segment stopped at cut instead of at a star, so no later segment can follow.
        const bool last = segmentEnd == cut;
        hasCandidate = hasCandidate || (last && isEnd(cut));
        std::string_view segment(pattern + segmentStart, segmentEnd - segmentStart);
        uint32_t *failure = failureStore.Get(segment.size());
        BuildFailure(segment, ignoreCase, failure);

        if (hasCandidate) {
            // Which prefixes of the segment are suffixes of the view: the automaton's state after the view's
            // last bytes and its failure chain.
            size_t state = 0;
            // Only as many final bytes as the segment is long can matter, since no prefix of it is
            // longer. The automaton therefore starts that close to the view's end.
            for (size_t i = n - std::min(n, segment.size()); i < n; ++i)
                state = Advance(segment, failure, state, view[i], ignoreCase);
            uint8_t *isSuffix = suffixStore.Get(segment.size() + 1);
            memset(isSuffix, 0, segment.size() + 1);
            // The state is the longest prefix that ends the view, and the failure chain lists the
            // shorter ones. For the segment "aba" and a view ending in "aba" it marks 3, 1 and 0.
            // Length 0 gets marked in each case, which is how a trailing star matches anything.
            for (;;) {
                isSuffix[state] = 1;
                if (state == 0)
                    break;
                state = failure[state - 1];
            }
            for (size_t r = segmentStart; r <= segmentEnd; ++r) {
                size_t t = r - segmentStart;
                // The tail must not overlap bytes already given to earlier segments. For "*ab*b"
                // against "xab", "ab" is placed up to 3, so although the view ends in "b", t = 1
                // exceeds 3 - 3 = 0 and the match fails.
                if (isEnd(r) && (r < segmentEnd || last) && t <= n - placed && isSuffix[t] != 0)
                    return true;
            }
        }
        // No candidate end held and no segment is left to place, so nothing further can match.
        if (last)
            return false;
        // The segment must now lie in full between two stars. Taking its leftmost place leaves the
        // most room for the segments after it; if it has none, later candidates fail as well.
        placed = FindForward(view, placed, segment, failure, ignoreCase);
        if (placed == kNotFound)
            return false;
        segmentStart = segmentEnd + 1;
    }
}

// With the NUL as terminator the pattern runs to its end, and a ';' in it is an ordinary
// character.
bool Str_MatchWildcard(std::string_view view, const char *pattern) {
    return Str_MatchPattern(view, pattern, 0, false);
}

bool Str_MatchWildcardNoCase(std::string_view view, const char *pattern) {
    return Str_MatchPattern(view, pattern, 0, true);
}

bool Str_MatchWildcardList(const char *text, const char *list, bool ignoreCase) {
    CHECK_POINTER(text);
    CHECK_POINTER(list);
    // The single star accepts any text, including empty text, without running the matcher.
    if (list[0] == '*' && list[1] == 0)
        return true;
    if (*list == 0)
        return false;
    std::string_view view(text);
    for (const char *pattern = list;;) {
        // Hands over the rest of the list, not just one entry; the ';' terminator marks the ends.
        // Because a ';' can also be matched as a byte, the text "a;b" matches the list "a;b" as a
        // whole.
        if (Str_MatchPattern(view, pattern, ';', ignoreCase))
            return true;
        pattern = strchr(pattern, ';');
        if (pattern == nullptr)
            return false;
        ++pattern;
        // Only spaces directly after a ';' are skipped. Spaces before the first entry or before a
        // ';' belong to the pattern.
        while (*pattern == ' ')
            ++pattern;
        // A trailing ';' adds no entry. An empty entry in the middle, as in "a;;b", does count and
        // matches empty text.
        if (*pattern == 0)
            return false;
    }
}

bool Str_MatchWildcardListNoCase(const char *text, const char *list) {
    return Str_MatchWildcardList(text, list, true);
}

// ---- Trimming and case ----

std::string_view Str_Trim(std::string_view view, std::string_view set) {
    size_t begin = 0;
    size_t end = view.size();
    // Trims the end first; if everything belongs to the set, end becomes 0 and the second loop
    // does not run.
    while (end > 0 && InSet(view[end - 1], set))
        --end;
    while (begin < end && InSet(view[begin], set))
        ++begin;
    // When nothing remains, a non-empty set still yields a view that points into the original
    // text, while the whitespace case yields a default view with a null data pointer. Callers that
    // use data() must allow for both.
    if (begin == end)
        return set.empty() ? std::string_view() : view.substr(begin, 0);
    return view.substr(begin, end - begin);
}

std::string_view Str_TrimLeft(std::string_view view, std::string_view set) {
    size_t begin = 0;
    while (begin < view.size() && InSet(view[begin], set))
        ++begin;
    // Unlike Str_Trim, this gives a default view without a data pointer for any set when nothing
    // remains.
    if (begin == view.size())
        return std::string_view();
    return view.substr(begin);
}

std::string &Str_TrimInPlace(std::string &text, std::string_view set) {
    size_t end = text.size();
    while (end > 0 && InSet(text[end - 1], set))
        --end;
    // Cutting the tail before erasing the front leaves fewer bytes to move.
    text.resize(end);
    size_t begin = 0;
    while (begin < text.size() && InSet(text[begin], set))
        ++begin;
    text.erase(0, begin);
    return text;
}

std::string Str_ToLowerCopy(std::string_view view) {
    std::string result(view);
    // The in-place function returns a reference to the local string; without std::move the return
    // value would be a copy of it.
    return std::move(Str_ToLowerInPlace(result));
}

std::string Str_ToUpperCopy(std::string_view view) {
    std::string result(view);
    return std::move(Str_ToUpperInPlace(result));
}

std::string &Str_ToLowerInPlace(std::string &text) {
    for (char &c : text)
        c = Str_LowerChar(c);
    return text;
}

std::string &Str_ToUpperInPlace(std::string &text) {
    for (char &c : text)
        c = Str_UpperChar(c);
    return text;
}

// ---- Splitting and fields ----

std::vector<std::string_view> Str_Split(std::string_view view, char separator, int maxSplits) {
    std::vector<std::string_view> parts;
    // One more than the number of separators is the largest possible count of parts, so the vector
    // does not grow again. The parts point into the caller's text, which must outlive them.
    parts.reserve(static_cast<size_t>(std::count(view.begin(), view.end(), separator)) + 1);
    int splits = 0;
    for (;;) {
        size_t at = view.find(separator);
        // A negative maxSplits means no limit. Once the limit is reached the rest stays in one
        // piece with its separators: "a,b,c" with a limit of 1 gives "a" and "b,c".
        if (at == std::string_view::npos || (maxSplits >= 0 && splits >= maxSplits))
            break;
        parts.push_back(Str_Trim(view.substr(0, at)));
        view.remove_prefix(at + 1);
        ++splits;
    }
    // The remainder is added even when empty, so the result has at least one part, and "a," gives
    // two.
    parts.push_back(Str_Trim(view));
    return parts;
}

std::optional<std::string_view> Str_GetDelimitedField(std::string_view *view, char separator, bool trim, int index) {
    CHECK_POINTER(view);
    std::string_view rest = *view;
    for (int i = 0; i < index; ++i) {
        size_t at = rest.find(separator);
        // There are fewer fields than asked for; the caller's view has not been changed at this
        // point.
        if (at == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(at + 1);
    }
    // The last field has no separator after it and runs to the end. For "a;b;c" index 1 gives "b"
    // and index 3 gives no value.
    size_t end = rest.find(separator);
    if (end != std::string_view::npos)
        rest = rest.substr(0, end);
    *view = rest;
    // The caller's view has been narrowed to the field as it stands in the text; trimming affects
    // only the returned view.
    return trim ? Str_Trim(rest) : rest;
}

bool Str_ListContains(const char *list, char separator, const char *item) {
    CHECK_POINTER(list);
    CHECK_POINTER(item);
    // The item is compared exactly and is not trimmed, while the entries are. An item that begins
    // or ends with a blank therefore cannot be found.
    const size_t itemLength = strlen(item);
    // Counts control characters as blanks too. Bytes from 0x80 upward are not blanks, whether char
    // is signed or not.
    auto isBlank = [](char c) { return c >= 1 && c <= 32; };
    std::string_view rest(list);
    for (;;) {
        size_t at = rest.find(separator);
        // Without another separator at is npos, and substr then takes all that is left. An empty
        // list thus has one empty entry, which an empty item matches.
        std::string_view entry = rest.substr(0, at);
        while (!entry.empty() && isBlank(entry.front()))
            entry.remove_prefix(1);
        while (!entry.empty() && isBlank(entry.back()))
            entry.remove_suffix(1);
        if (entry.size() == itemLength && memcmp(entry.data(), item, itemLength) == 0)
            return true;
        if (at == std::string_view::npos)
            return false;
        rest.remove_prefix(at + 1);
    }
}

// ---- Copying and editing ----

size_t Str_Copy(char *destination, const char *source, size_t size) {
    if (size == 0)
        return 0;
    CHECK_POINTER(destination);
    CHECK_POINTER(source);
    // Reads at most size bytes of the source, so a source without a terminator within that range
    // is handled as too long.
    size_t length = strnlen(source, size);
    bool cut = length == size;
    size_t count = cut ? size - 1 : length;
    // memmove rather than memcpy, because source and destination may overlap.
    if (destination != source)
        memmove(destination, source, count);
    destination[count] = 0;
    // A result equal to size tells the caller that text was cut. With size 4, "abc" returns 3,
    // while "abcd" stores "abc" and returns 4.
    return cut ? count + 1 : count;
}

size_t Str_CopyView(char *destination, std::string_view source, size_t size) {
    if (size == 0)
        return 0;
    CHECK_POINTER(destination);
    // The result is the number of bytes stored and gives no sign of cutting, unlike Str_Copy: with
    // size 4, both "abc" and "abcd" return 3.
    size_t count = std::min(source.size(), size - 1);
    // An empty view may have a null data pointer, which memmove must not receive even for 0 bytes.
    if (count > 0)
        memmove(destination, source.data(), count);
    destination[count] = 0;
    return count;
}

size_t Str_Concat(char *buffer, const char *source, size_t size) {
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    size_t length = strnlen(buffer, size);
    // A length equal to size means that no terminator was found in the buffer. Past this check at
    // least one byte is left for the copy's terminator.
    CHECK_ASSERT(length < size, "Text fills the buffer (%zu)", size);
    // The result covers only the appended part, not the whole text; when the source is cut it
    // equals size - length, as Str_Copy reports it.
    return Str_Copy(buffer + length, source, size - length);
}

size_t Str_ConcatView(char *buffer, std::string_view source, size_t size) {
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    size_t length = strnlen(buffer, size);
    CHECK_ASSERT(length < size, "Text fills the buffer (%zu)", size);
    // Returns the number of bytes appended, so cutting can be seen only by comparing it with
    // source.size().
    return Str_CopyView(buffer + length, source, size - length);
}

bool Str_ReplaceChar(char from, char to, char *text) {
    CHECK_POINTER(text);
    // Replacing the terminator would leave the text without an end, so this request changes
    // nothing.
    if (from == 0)
        return true;
    // With to as 0 the loop still runs up to the original terminator, because p has moved past a
    // new zero before the next test.
    for (char *p = text; *p != 0; ++p) {
        if (*p == from)
            *p = to;
    }
    return true;
}

bool Str_RemovePrefix(char *text, size_t n) {
    CHECK_POINTER(text);
    if (n == 0)
        return true;
    size_t length = strnlen(text, n);
    // The text is shorter than the prefix, and it is left as it was. Removing exactly its whole
    // length is allowed and leaves empty text.
    if (length < n)
        return false;
    // The ranges overlap, hence memmove; the extra byte carries the terminator along.
    memmove(text, text + n, strlen(text + n) + 1);
    return true;
}

bool Str_StripNonPrintable(char *destination, const char *source) {
    CHECK_POINTER(destination);
    CHECK_POINTER(source);
    // The write position cannot overtake the read position, so destination and source may be the
    // same buffer. Otherwise the destination needs room for the whole source and its terminator.
    char *out = destination;
    for (const char *p = source; *p != 0; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // The range starts at 33, so spaces are dropped together with control characters and all
        // bytes above 126.
        if (c >= 33 && c <= 126)
            *out++ = *p;
    }
    *out = 0;
    return true;
}

// ---- Parsing and numbers ----

std::optional<bool> Str_ParseBool(std::string_view view) {
    static constexpr struct {
        const char *word;
        bool value;
    } kWords[] = {{"true", true},   {"1", true},  {"yes", true}, {"on", true},
                  {"false", false}, {"0", false}, {"no", false}, {"off", false}};
    // No word is longer than the five letters of "false". Blanks are not trimmed, so " yes" gives
    // no value.
    if (view.empty() || view.size() > 5)
        return std::nullopt;
    for (const auto &word : kWords) {
        // The sizes must agree before EqualPrefix is used, since otherwise the start of a word
        // would pass for the word.
        if (strlen(word.word) == view.size() && EqualPrefix(view, word.word, view.size(), true))
            return word.value;
    }
    return std::nullopt;
}

// Checks which characters occur, not how they are arranged: after an optional minus, digits and
// dots may come in any number and order, so "1.2.3" and the empty text also give true.
bool Str_IsNumber(const char *text) {
    CHECK_POINTER(text);
    const char *p = text;
    if (*p == '-')
        ++p;
    for (; *p != 0; ++p) {
        if (!Str_IsDigitChar(*p) && *p != '.')
            return false;
    }
    return true;
}

// Reads an optional minus and the digits after it, then stops; "12abc" gives 12. The output is
// written only on success, so a caller can preset a default.
bool Str_ReadDecimal(std::string_view view, int64_t low, int64_t high, int64_t *value) {
    CHECK_POINTER(value);
    const bool negative = !view.empty() && view[0] == '-';
    size_t at = negative ? 1 : 0;
    const size_t first = at;
    uint64_t magnitude = 0;
    for (; at < view.size() && Str_IsDigitChar(view[at]); at++) {
        // Below this bound, multiplying by 10 and adding a digit of up to 9 cannot wrap the 64-bit
        // magnitude.
        if (magnitude > (UINT64_MAX - 9) / 10)
            return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(view[at] - '0');
    }
    // The magnitude of INT64_MIN, one more than the largest positive value; it is acceptable only
    // with a minus.
    const uint64_t smallest = static_cast<uint64_t>(INT64_MAX) + 1;
    if (at == first || magnitude > (negative ? smallest : static_cast<uint64_t>(INT64_MAX)))
        return false;
    int64_t result = static_cast<int64_t>(magnitude);
    // INT64_MIN has no positive counterpart, so it is assigned directly; negating it would
    // overflow.
    if (negative)
        result = magnitude == smallest ? INT64_MIN : -result;
    if (result < low || result > high)
        return false;
    *value = result;
    return true;
}

size_t Str_ReadIntegerBase0(std::string_view view, uint64_t limit, uint64_t *value, bool *overflow) {
    CHECK_POINTER(value);
    *value = 0;
    if (overflow != nullptr)
        *overflow = false;
    // Signs and leading blanks are not skipped. A return of 0 means that no number was read, as
    // even "0" returns 1.
    if (view.empty() || !Str_IsDigitChar(view[0]))
        return 0;
    uint64_t base = 10;
    size_t i = 0;
    // The prefix counts only when a hexadecimal digit follows. In "0x" alone the 0 is read as an
    // octal number of length 1, and the x is left unread.
    if (view[0] == '0' && view.size() > 2 && (view[1] == 'x' || view[1] == 'X') && Str_IsHexDigitChar(view[2])) {
        base = 16;
        i = 2;
    } else if (view[0] == '0') {
        // The index stays at 0, so the leading 0 is read as the first octal digit. "010" gives 8;
        // "08" gives 0 with a length of 1, as 8 is not an octal digit.
        base = 8;
    }
    uint64_t result = 0;
    bool passed = false;
    for (; i < view.size(); ++i) {
        const int value = Str_HexDigitValue(view[i]);
        if (value < 0 || static_cast<uint64_t>(value) >= base)
            break;
        // The condition below tests digit > limit first, since limit - digit would wrap otherwise.
        // With limit 255, "256" fails at its last digit because 25 > (255 - 6) / 10 = 24, while
        // "255" passes because 25 is not above 25.
        const uint64_t digit = static_cast<uint64_t>(value);
        // Past the limit the digits are still read, so that the caller learns where the number ends.
        if (passed || digit > limit || result > (limit - digit) / base) {
            // Stays set for the remaining digits, so the value remains at the limit and the
            // returned length covers the whole number.
            passed = true;
            result = limit;
        } else {
            result = result * base + digit;
        }
    }
    *value = result;
    if (overflow != nullptr)
        *overflow = passed;
    return i;
}

namespace {

// An IPv4 part or port: an unsigned C-style integer that must not pass the limit.
bool ReadNumberBase0(const char **cursor, uint32_t limit, uint32_t *value) {
    // The cursor and the value change only when a number was read within the limit.
    uint64_t result = 0;
    bool overflow = false;
    const size_t read = Str_ReadIntegerBase0(*cursor, limit, &result, &overflow);
    if (read == 0 || overflow)
        return false;
    *value = static_cast<uint32_t>(result);
    *cursor += read;
    return true;
}

// A decimal number as the version fields hold it; values past the 32-bit range stay at its maximum.
int32_t ReadDecimal(const char **cursor) {
    // Without a digit at the cursor this returns 0 and does not move, which Str_ParseVersion
    // relies on for a missing minor number.
    const char *p = *cursor;
    int64_t value = 0;
    for (; Str_IsDigitChar(*p); ++p) {
        value = value * 10 + (*p - '0');
        // Clamping after each digit, rather than at the end, keeps the 64-bit product from
        // overflowing however many digits follow.
        if (value > std::numeric_limits<int32_t>::max())
            value = std::numeric_limits<int32_t>::max();
    }
    *cursor = p;
    return static_cast<int32_t>(value);
}

} // namespace

bool Str_ParseIPv4(const char *text, uint32_t *address, uint16_t *port) {
    CHECK_POINTER(text);
    CHECK_POINTER(address);
    // The port is cleared before parsing, so it is 0 after a failure or when the text names none.
    // The address is written only on success.
    if (port != nullptr)
        *port = 0;
    uint8_t parts[4];
    if (strcmp(text, "::1") == 0) {
        parts[0] = 127;
        parts[1] = 0;
        parts[2] = 0;
        parts[3] = 1;
        memcpy(address, parts, sizeof parts);
        return true;
    }
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        uint32_t value;
        if (!ReadNumberBase0(&p, 255, &value))
            return false;
        parts[i] = static_cast<uint8_t>(value);
    }
    if (*p == ':') {
        ++p;
        uint32_t value;
        // The port must be present after the colon and must end the text.
        if (!ReadNumberBase0(&p, 65535, &value) || *p != 0)
            return false;
        if (port != nullptr)
            *port = static_cast<uint16_t>(value);
    } else if (*p != 0) {
        return false;
    }
    // Copying the bytes keeps the first part at the lowest address, which is network order on any
    // host.
    memcpy(address, parts, sizeof parts);
    return true;
}

bool Str_ParseVersion(const char *text, int32_t *major, int32_t *minor, int32_t *build, int32_t *revision,
                      const char **rest) {
    CHECK_POINTER(text);
    int32_t *fields[4] = {major, minor, build, revision};
    // Clearing all fields first means that parts not present in the text read as 0, and that a
    // failed parse leaves zeros. Null fields are allowed and skipped.
    for (int32_t *field : fields) {
        if (field != nullptr)
            *field = 0;
    }
    auto store = [](int32_t *field, int32_t value) {
        if (field != nullptr)
            *field = value;
    };
    auto isSeparator = [](char c) { return c == ',' || c == '.'; };

    const char *p = text;
    if (*p == 'v' || *p == 'V')
        ++p;
    if (!Str_IsDigitChar(*p))
        return false;
    const int32_t first = ReadDecimal(&p);
    if (isSeparator(*p))
        ++p;
    // After the major number and an optional separator only the end or a digit may follow: "1" and
    // "1." are accepted, "1x" and "1.x" are not. Nothing has been stored yet.
    if (*p != 0 && !Str_IsDigitChar(*p))
        return false;
    store(major, first);
    store(minor, ReadDecimal(&p));
    // Build and revision are optional. For "1.2.3-beta" build becomes 3, the '-' leaves revision
    // at 0, and the unread rest is "-beta".
    for (int32_t *field : {build, revision}) {
        if (*p == 0)
            break;
        if (isSeparator(*p))
            ++p;
        if (Str_IsDigitChar(*p))
            store(field, ReadDecimal(&p));
    }
    // Points into the caller's text and is valid only as long as that text. It is not set when
    // parsing fails.
    if (rest != nullptr)
        *rest = p;
    return true;
}

bool Str_CompareVersions(const char *a, const char *b, int *out) {
    CHECK_POINTER(out);
    int32_t x[4];
    int32_t y[4];
    const char *restA = nullptr;
    const char *restB = nullptr;
    // When either text is no version, *out keeps its old value.
    if (!Str_ParseVersion(a, &x[0], &x[1], &x[2], &x[3], &restA) ||
        !Str_ParseVersion(b, &y[0], &y[1], &y[2], &y[3], &restB))
        return false;
    *out = 0;
    // Fields are compared as numbers from major to revision, so "1.10" comes after "1.9".
    for (int i = 0; i < 4; ++i) {
        if (x[i] != y[i]) {
            *out = x[i] > y[i] ? 1 : -1;
            return true;
        }
    }
    // With equal numbers the unread tails decide by byte order. "1.2" has an empty tail and so
    // comes before "1.2-beta".
    int order = Str_Compare(restA, restB);
    *out = order > 0 ? 1 : (order < 0 ? -1 : 0);
    return true;
}

std::string Str_FormatVersion(int32_t major, int32_t minor, int32_t build, int32_t revision) {
    std::string text;
    for (int32_t value : {major, minor, build, revision}) {
        if (!text.empty())
            text += '.';
        text += std::to_string(value);
    }
    return text;
}

// ---- String tables ----

const char *Str_TableFindName(const StringTable &table, int32_t value) {
    // The first entry serves as the answer for unknown values and names, so a table needs at least
    // one.
    CHECK_ASSERT(!table.empty(), "Empty string table");
    for (size_t i = 0; i < table.count; ++i) {
        if (table.entries[i].value == value)
            return table.entries[i].name;
    }
    // An unknown value gets the first entry's name, and the caller cannot tell this from a real
    // match on that entry. Among entries with the same value, the earliest wins.
    return table.entries[0].name;
}

int32_t Str_TableFindValue(const StringTable &table, std::string_view name) {
    CHECK_ASSERT(!table.empty(), "Empty string table");
    for (size_t i = 0; i < table.count; ++i) {
        const char *entry = table.entries[i].name;
        // Entries without a name are passed over. Equal length is required first, so the beginning
        // of a name does not match it.
        if (entry != nullptr && strlen(entry) == name.size() && EqualPrefix(name, entry, name.size(), true))
            return table.entries[i].value;
    }
    return table.entries[0].value;
}

// ---- Random texts and UUIDs ----

std::string Str_Random(size_t length) {
    std::string text(length, '\0');
    if (length == 0)
        return text;
    // When no random bytes are available the result is empty, so a caller that needs the text must
    // check its length.
    if (!Core_FillRandom(text.data(), length))
        return std::string();
    for (char &c : text) {
        // Maps each byte to one of 35 characters: 26 letters and the digits 1 to 9. Even values
        // give lower case and odd ones upper case, so a letter occurs in one case only: 3 gives
        // 'D', 4 gives 'e', 27 gives '2'.
        unsigned v = static_cast<unsigned char>(c) % 35;
        if (v >= 26)
            c = static_cast<char>('1' + (v - 26));
        else if (v % 2 != 0)
            c = static_cast<char>('A' + v);
        else
            c = static_cast<char>('a' + v);
    }
    return text;
}

uint8_t *Str_NewUuidBytes(uint8_t *uuid) {
    CHECK_POINTER(uuid);
    memset(uuid, 0, 16);
    if (Core_FillRandom(uuid, 16)) {
        // Sets the version field to 4, the random kind, and keeps the low four bits: 0xAB becomes
        // 0x4B.
        uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);
        // Sets the top two bits to 10, the standard UUID variant: 0xFF becomes 0xBF.
        uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
    } else {
        // The failed call may have left some bytes behind; clearing them makes the all-zero UUID
        // the sign of failure.
        memset(uuid, 0, 16);
    }
    return uuid;
}

int Uuid_GetVersion(const uint8_t *uuid) {
    CHECK_POINTER(uuid);
    // Gives 4 for a UUID from Str_NewUuidBytes and 0 for the all-zero one it leaves on failure.
    return uuid[6] >> 4;
}

std::string Str_NewUuid(bool dashes) {
    uint8_t uuid[16];
    Str_NewUuidBytes(uuid);
    if (!dashes)
        return Str_ToHex(uuid, sizeof uuid, true);
    // Groups of 4, 2, 2 and 8 bytes: 8-4-4-16 digits.
    std::string text;
    // 32 digits and three dashes.
    text.reserve(35);
    std::span<const uint8_t> bytes(uuid);
    // Hex_AppendDigits returns the string it appended to, so the dash can be added in the same
    // statement.
    Hex_AppendDigits(text, bytes.subspan(0, 4), true).push_back('-');
    Hex_AppendDigits(text, bytes.subspan(4, 2), true).push_back('-');
    Hex_AppendDigits(text, bytes.subspan(6, 2), true).push_back('-');
    Hex_AppendDigits(text, bytes.subspan(8, 8), true);
    return text;
}

bool Str_NewUuidInto(char *buffer, size_t size) {
    CHECK_POINTER(buffer);
    // Comes before the size check, so a buffer that is too small holds zeros when false is
    // returned.
    memset(buffer, 0, size);
    // A size of exactly 32 is accepted and filled with digits, leaving no room for a terminator.
    if (size < 32)
        return false;
    // Every object's log takes one of these as its instance id: the digits go straight into the buffer, which is
    // already cleared, so a size of 33 or more is terminated.
    uint8_t uuid[16];
    Str_NewUuidBytes(uuid);
    constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof uuid; i++) {
        buffer[2 * i] = digits[uuid[i] >> 4];
        buffer[2 * i + 1] = digits[uuid[i] & 0x0F];
    }
    return true;
}

// ---- Hexadecimal ----

std::string &Hex_AppendDigits(std::string &output, std::span<const uint8_t> bytes, bool lowerCase, int64_t maxDigits) {
    const char *digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    // A negative maxDigits means no limit; the largest 64-bit value stands in for it, so the loop
    // needs just one kind of test.
    uint64_t limit = maxDigits < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(maxDigits);
    uint64_t written = 0;
    for (uint8_t byte : bytes) {
        if (written >= limit)
            break;
        output.push_back(digits[byte >> 4]);
        // The limit counts digits, not bytes, so an odd one stops in the middle of a byte: AB CD
        // with a limit of 3 gives "ABC".
        if (++written >= limit)
            break;
        output.push_back(digits[byte & 0x0F]);
        ++written;
    }
    return output;
}

bool Hex_Write(std::string *output, std::span<const uint8_t> bytes, bool lowerCase, int64_t maxDigits) {
    CHECK_POINTER(output);
    // Adds to what the string already holds; the caller clears it if only the digits are wanted.
    Hex_AppendDigits(*output, bytes, lowerCase, maxDigits);
    return true;
}

std::string Str_ToHex(const void *bytes, size_t length, bool lowerCase, int64_t maxDigits) {
    // A null pointer is accepted for an empty range.
    if (length > 0)
        CHECK_POINTER(bytes);
    std::string text;
    uint64_t all = static_cast<uint64_t>(length) * 2;
    text.reserve(maxDigits < 0 ? all : std::min(all, static_cast<uint64_t>(maxDigits)));
    return std::move(Hex_AppendDigits(text, std::span<const uint8_t>(static_cast<const uint8_t *>(bytes), length),
                                      lowerCase, maxDigits));
}

std::vector<uint8_t> Str_HexToBytes(std::string_view *view) {
    CHECK_POINTER(view);
    // A reference to the caller's view, so the characters read are taken off it and the caller
    // sees where reading stopped.
    std::string_view &text = *view;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // Takes whole pairs only: "0x12AB3" gives the bytes 12 and AB and leaves "3" in the view. The
    // caller must check that the view is empty if the whole text has to be hexadecimal.
    while (text.size() >= 2 && Str_IsHexDigitChar(text[0]) && Str_IsHexDigitChar(text[1])) {
        bytes.push_back(static_cast<uint8_t>(Str_HexDigitValue(text[0]) << 4 | Str_HexDigitValue(text[1])));
        text.remove_prefix(2);
    }
    return bytes;
}

uint32_t Str_ParseHexNumber(std::string_view *view) {
    CHECK_POINTER(view);
    // The caller's own view is shortened, as in Str_HexToBytes. Empty text gives 0, and no "0x"
    // prefix is skipped.
    std::string_view &text = *view;
    uint32_t value = 0;
    while (!text.empty()) {
        // The failure value is also what "FFFFFFFF" yields. The view tells them apart: after a
        // failure it still starts with the offending character, after success it is empty.
        if (!Str_IsHexDigitChar(text[0]))
            return std::numeric_limits<uint32_t>::max();
        // Beyond eight digits the highest ones are shifted out, so "123456789" gives 0x23456789.
        value = value << 4 | static_cast<uint32_t>(Str_HexDigitValue(text[0]));
        text.remove_prefix(1);
    }
    return value;
}

// Builds each row as one string and passes it to print in a single call. The offset is only the
// address shown for the first byte; reading starts at data itself.
bool Debug_HexDump(void *context, HexDumpPrint print, bool textColumn, int32_t offset, const void *data,
                   int32_t length) {
    if (print == nullptr)
        return false;
    if (length <= 0)
        return true;
    CHECK_POINTER(data);
    const auto *bytes = static_cast<const unsigned char *>(data);
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Rounds the offset down to a multiple of 16. The second modulo makes this work for negative
    // offsets, where % gives a negative remainder: -3 leads to row -16 and a skip of 13, and 21
    // leads to row 16 and a skip of 5.
    int64_t rowOffset = static_cast<int64_t>(offset) - (((static_cast<int64_t>(offset) % 16) + 16) % 16);
    int skip = static_cast<int>(static_cast<int64_t>(offset) - rowOffset);
    int32_t done = 0;
    std::string row;
    while (done < length) {
        // The first row holds only the bytes up to the next multiple of 16, and the last one only
        // what is left.
        const int count = std::min<int32_t>(16 - skip, length - done);
        row.clear();
        // Writes the low 32 bits of the row offset as eight digits, highest first; row -16 appears
        // as FFFFFFF0.
        for (int shift = 28; shift >= 0; shift -= 4)
            row += kHex[(static_cast<uint32_t>(rowOffset) >> shift) & 0xF];
        row += ": ";
        // Each byte takes three columns, two digits and a space, so the skipped positions keep
        // later rows aligned with the first.
        row.append(static_cast<size_t>(skip) * 3, ' ');
        for (int i = 0; i < count; ++i) {
            const unsigned char b = bytes[done + i];
            row += kHex[b >> 4];
            row += kHex[b & 0xF];
            row += ' ';
        }
        if (textColumn) {
            // Fills the hexadecimal part up to 16 * 3 = 48 columns, so the text column starts at
            // the same place in short rows.
            row.append(static_cast<size_t>(48 - (skip + count) * 3), ' ');
            row += "[ ";
            row.append(static_cast<size_t>(skip), ' ');
            for (int i = 0; i < count; ++i) {
                const unsigned char b = bytes[done + i];
                // Shows printable ASCII as it is and puts a dot for everything else, the percent
                // sign included.
                row += b >= 0x20 && b < 0x7F && b != '%' ? static_cast<char>(b) : '.';
            }
            row.append(static_cast<size_t>(16 - skip - count), ' ');
            row += " ]";
        }
        // The row is passed as an argument and not as the format, and its pointer is valid only
        // during the call because the string is reused.
        print(context, "%s", row.c_str());
        done += count;
        rowOffset += 16;
        // Only the first row can start in the middle; the following ones begin at a multiple of
        // 16.
        skip = 0;
    }
    return true;
}
