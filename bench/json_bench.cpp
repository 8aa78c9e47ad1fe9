// The JSON reader and writer against RapidJSON on three generated documents of about 20 MB each, shaped like the
// well-known twitter, citm catalog and metafile samples: the tree-building parse (a Dictionary against RapidJSON's
// Document, each made, filled and released), the event parse (our node handler against RapidJSON's SAX reader) and
// the writing of a parsed tree. XJQ_JSON_BENCH_FILE adds a document of the caller's as "file".
#include "bench_harness.h"
#include "bench_heap.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/memstream.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// Generates JSON texts and runs them through our reader and writer and through RapidJSON.
// Document() makes a text on first request and keeps it, so both sides read the same bytes. The
// tree benchmarks build and release a whole tree per read, the event benchmarks hand each value to
// a counting handler, and the write benchmarks parse once before timing and then write that tree
// again and again. The benchmarks are registered in main, one per function and shape, and this has
// to happen before the harness runs them.
constexpr size_t kDocumentSize = 20u << 20;

// The attribute lets the compiler check the arguments against the format, which is parameter 2,
// with the values starting at parameter 3.
void Append(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string &out, const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // The result is the full length of the formatted text, even where the buffer cut it off. A
    // call must therefore stay below 1024 bytes, or the append would read beyond the buffer.
    // Longer or open-ended parts are added to the string directly.
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out.append(line, static_cast<size_t>(n));
}

// Re-indents compact JSON text by four spaces a level, as the citm sample is laid out.
std::string Indented(const std::string &compact) {
    // Expects valid JSON without white space between its tokens. For example {"a":[1,2]} becomes
    // an opening brace, then "a": [ indented by four spaces, 1, and 2 on lines of their own
    // indented by eight, the closing bracket at four and the closing brace at none.
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    bool inString = false;
    auto newLine = [&] {
        out += '\n';
        out.append(static_cast<size_t>(depth) * 4, ' ');
    };
    for (size_t i = 0; i < compact.size(); i++) {
        char c = compact[i];
        out += c;
        if (inString) {
            // The character after a backslash is copied together with it, so an escaped quote does
            // not end the string.
            if (c == '\\')
                out += compact[++i];
            else if (c == '"')
                inString = false;
            // A closing quote has just cleared inString and must go on to the check at the end of
            // the loop, since a closing bracket may follow it directly.
            if (inString)
                continue;
        } else if (c == '"') {
            // An opening bracket followed at once by a closing one adds no level and no line, so
            // {} and [] stay together. Reading one past the last character is allowed here:
            // std::string gives a null character there.
            inString = true;
        } else if ((c == '{' || c == '[') && compact[i + 1] != '}' && compact[i + 1] != ']') {
            depth++;
            newLine();
        } else if (c == ',') {
            newLine();
        } else if (c == ':') {
            out += ' ';
        }
        // The line break belongs before the closing bracket, so it is written while the character
        // ahead of it is handled. With an opening bracket as that character the pair is empty and
        // depth was not raised, so it must not be lowered either.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']') && c != '{' && c != '[') {
            depth--;
            newLine();
        }
    }
    return out;
}

// A build record with a long list of file entries: names, sizes, digests, piece lists.
std::string Metafile() {
    // The last folder holds raw UTF-8 bytes, so this document has non-ASCII text without escapes,
    // unlike the Twitter one.
    static const char *const kFolders[] = {"bin",           "data/maps",   "data/sound",       "locale/de-DE",
                                           "shaders/cache", "textures/hd", "\xC3\xA9t\xC3\xA9"};
    static const char *const kExtensions[] = {"bin", "pak", "dat", "json"};
    // A value listed several times is picked more often: "0" fills three of the five places.
    static const char *const kFlags[] = {"0", "0", "0", "1", "4"};
    xjqbench::Random random;
    std::string text = "{\"version\":\"1.4.2910\",\"pieceSize\":1048576,\"build\":{\"id\":1,\"channel\":\"live\"},"
                       "\"files\":[";
    uint64_t offset = 0;
    // The size is checked before each entry, so the text passes kDocumentSize by at most one entry
    // and the closing characters.
    for (int i = 0; text.size() < kDocumentSize; ++i) {
        uint64_t size = random.Below(4u << 20);
        // The casts make each value match its %llu, since uint64_t may be another type of the same
        // size. The digest is 16 + 16 + 8 = 40 hexadecimal digits. The fraction of "modified" is
        // padded to six digits, so 42 is written as .000042. C++ leaves open the order in which
        // the arguments draw from the generator, so another compiler may produce a different text;
        // within a run both readers still get the same one.
        Append(text,
               "%s{\"name\":\"%s/file_%06d.%s\",\"size\":%llu,\"offset\":%llu,\"digest\":\"%016llx%016llx%08x\","
               "\"flags\":%s,\"modified\":%llu.%06llu,\"pieces\":[",
               i ? "," : "", random.Pick(kFolders), i, random.Pick(kExtensions), (unsigned long long)size,
               (unsigned long long)offset, (unsigned long long)random.Next(), (unsigned long long)random.Next(),
               (unsigned)random.Next(), random.Pick(kFlags), (unsigned long long)(1700000000 + random.Below(10000000)),
               (unsigned long long)random.Below(1000000));
        int pieces = 1 + (int)random.Below(3);
        for (int p = 0; p < pieces; ++p)
            text += (p ? "," : "") + std::to_string(random.Below(1u << 20));
        text += random.Below(10) == 0 ? "],\"executable\":true}" : "],\"executable\":false}";
        // Each entry starts where the one before ended: sizes 100 and 50 give the offsets 0, 100
        // and 150.
        offset += size;
    }
    text += "]}";
    return text;
}

// Search results of a social network: statuses with a nested user, entities and many escaped non-ASCII texts.
std::string Twitter() {
    static const char *const kWords[] = {
        "\\u3042\\u306e", "\\u65e5\\u672c", "hello", "\\u30c6\\u30b9\\u30c8", "@someone", "#tag",
        "world",          "\\u2606",        "RT",    "\\ud83d\\ude00",        "\\n",      "http://t.co/abcdef"};
    static const char *const kLanguages[] = {"ja", "en", "es", "und"};
    static const char *const kColors[] = {"C0DEED", "000000", "FFFFFF", "0084B4", "DDEEF6", "333333"};
    xjqbench::Random random;
    std::string text = "{\"statuses\":[";
    for (int i = 0; text.size() < kDocumentSize; ++i) {
        // These ids fit a signed 64-bit integer but lie far above 2 to the power of 53, beyond
        // which a double no longer holds every integer exactly.
        const unsigned long long id = 505874924095815681ull + random.Below(1000000000);
        // Reaches about 3,001,000,000, which is more than a signed 32-bit integer can hold, so the
        // user ids have mixed widths.
        const unsigned long long userId = 1000000 + random.Below(3000000000ull);
        std::string words;
        // The bound is drawn once, in the initialiser; drawn in the condition it would change at
        // every step.
        for (int w = 0, n = 4 + (int)random.Below(16); w < n; w++)
            words += std::string(w ? " " : "") + random.Pick(kWords);
        if (i)
            text += ',';
        Append(text,
               "{\"metadata\":{\"result_type\":\"recent\",\"iso_language_code\":\"%s\"},"
               "\"created_at\":\"Sun Aug 31 00:%02d:%02d +0000 2014\",\"id\":%llu,\"id_str\":\"%llu\",",
               random.Pick(kLanguages), (int)random.Below(60), (int)random.Below(60), id, id);
        // Added without Append because the joined words vary in length and need not fit its line
        // buffer.
        text += "\"text\":\"" + words + "\",";
        Append(text,
               "\"source\":\"<a href=\\\"http://twitter.com/download/iphone\\\" rel=\\\"nofollow\\\">Twitter for "
               "iPhone</a>\",\"truncated\":false,\"in_reply_to_status_id\":null,\"in_reply_to_status_id_str\":null,"
               "\"in_reply_to_user_id\":%llu,\"in_reply_to_user_id_str\":\"%llu\",\"in_reply_to_screen_name\":"
               "\"user_%llu\",",
               userId, userId, userId);
        // The status object stays open across several appends: this one opens the nested user and
        // the next one closes it, so their order must be kept.
        Append(text,
               "\"user\":{\"id\":%llu,\"id_str\":\"%llu\",\"name\":\"%s\",\"screen_name\":\"user_%llu\","
               "\"location\":\"%s\",\"description\":\"%s %s %s\",\"url\":null,\"entities\":{\"description\":"
               "{\"urls\":[]}},\"protected\":false,\"followers_count\":%d,\"friends_count\":%d,\"listed_count\":%d,"
               "\"created_at\":\"Fri Sep 21 %02d:00:00 +0000 2012\",\"favourites_count\":%d,\"utc_offset\":null,"
               "\"time_zone\":null,\"geo_enabled\":false,\"verified\":false,\"statuses_count\":%d,\"lang\":\"%s\",",
               userId, userId, random.Pick(kWords), userId, random.Pick(kWords), random.Pick(kWords),
               random.Pick(kWords), random.Pick(kWords), (int)random.Below(100000), (int)random.Below(5000),
               (int)random.Below(100), (int)random.Below(24), (int)random.Below(10000), (int)random.Below(100000),
               random.Pick(kLanguages));
        Append(text,
               "\"contributors_enabled\":false,\"is_translator\":false,\"is_translation_enabled\":false,"
               "\"profile_background_color\":\"%s\",\"profile_background_image_url\":"
               "\"http://abs.twimg.com/images/themes/theme%d/bg.png\",\"profile_background_image_url_https\":"
               "\"https://abs.twimg.com/images/themes/theme%d/bg.png\",\"profile_background_tile\":false,"
               "\"profile_image_url\":\"http://pbs.twimg.com/profile_images/%llu/normal.jpeg\","
               "\"profile_image_url_https\":\"https://pbs.twimg.com/profile_images/%llu/normal.jpeg\","
               "\"profile_link_color\":\"%s\",\"profile_sidebar_border_color\":\"%s\","
               "\"profile_sidebar_fill_color\":\"%s\",\"profile_text_color\":\"%s\","
               "\"profile_use_background_image\":true,\"default_profile\":%s,\"default_profile_image\":false,"
               "\"following\":false,\"follow_request_sent\":false,\"notifications\":false},",
               random.Pick(kColors), (int)random.Below(20), (int)random.Below(20), userId, userId, random.Pick(kColors),
               random.Pick(kColors), random.Pick(kColors), random.Pick(kColors), random.Below(2) ? "true" : "false");
        text += "\"geo\":null,\"coordinates\":null,\"place\":null,\"contributors\":null,";
        Append(text, "\"retweet_count\":%d,\"favorite_count\":%d,\"entities\":{\"hashtags\":[", (int)random.Below(500),
               (int)random.Below(500));
        // May add nothing, which leaves an empty list. The indices follow from the position: the
        // first tag gets [0,8] and the second [10,18].
        for (int h = 0, n = (int)random.Below(3); h < n; h++)
            Append(text, "%s{\"text\":\"%s\",\"indices\":[%d,%d]}", h ? "," : "", random.Pick(kWords), h * 10,
                   h * 10 + 8);
        text += "],\"symbols\":[],\"urls\":[],\"user_mentions\":[";
        for (int m = 0, n = (int)random.Below(3); m < n; m++)
            Append(text,
                   "%s{\"screen_name\":\"user_%d\",\"name\":\"%s\",\"id\":%d,\"id_str\":\"%d\",\"indices\":[%d,%d]}",
                   m ? "," : "", m, random.Pick(kWords), 100000 + m, 100000 + m, m * 12, m * 12 + 10);
        Append(text, "]},\"favorited\":false,\"retweeted\":false,\"lang\":\"%s\"}", random.Pick(kLanguages));
    }
    text += "],\"search_metadata\":{\"completed_in\":0.087,\"max_id\":505874924095815681,\"count\":100}}";
    return text;
}

// A box office catalog, indented: large objects keyed by number (names, events) and a long list of performances
// made of small integers in nested lists.
std::string Citm() {
    static const char *const kNames[] = {
        "Arri\\u00e8re-sc\\u00e8ne central", "1er balcon central", "Orchestre", "Loge",
        "2\\u00e8me balcon bergerie cour",   "Abonn\\u00e9",       "Concert",   "Op\\u00e9ra (devenir membre)"};
    xjqbench::Random random;
    // About a fifth of the text goes to the keyed objects, the rest to the performances.
    const int keyed = static_cast<int>(kDocumentSize / 2500);
    std::string text = "{\"areaNames\":{";
    for (int i = 0; i < keyed; i++)
        Append(text, "%s\"%d\":\"%s\"", i ? "," : "", 205705993 + i, random.Pick(kNames));
    text += "},\"audienceSubCategoryNames\":{\"337100890\":\"Abonn\\u00e9\"},\"blockNames\":{},\"events\":{";
    for (int i = 0; i < keyed / 2; i++) {
        // Steps of 7 keep the keys distinct and leave gaps between them. The performances below
        // use the same formula, so each eventId they name is the key of an event made here.
        const int id = 138586341 + i * 7;
        // The logo argument brings its own quotes, because the other choice is a bare null. The id
        // is passed twice, once as the key and once as a member.
        Append(text,
               "%s\"%d\":{\"description\":null,\"id\":%d,\"logo\":%s,\"name\":\"%s\",\"subTopicIds\":[%d,%d,%d],"
               "\"subjectCode\":null,\"subtitle\":null,\"topicIds\":[%d,%d]}",
               i ? "," : "", id, id, random.Below(3) ? "null" : "\"/images/UE0AAAAACEKo6QAAAAZDSVRN\"",
               random.Pick(kNames), 337184269 + (int)random.Below(100), 337184283 + (int)random.Below(100),
               337184275 + (int)random.Below(100), 324846099 + (int)random.Below(50),
               107888604 + (int)random.Below(50));
    }
    text += "},\"performances\":[";
    std::string compact;
    // Indenting makes the text about 2.6 times as long.
    for (int i = 0; (text.size() + compact.size()) * 26 < kDocumentSize * 10; ++i) {
        Append(compact, "%s{\"eventId\":%d,\"id\":%d,\"logo\":null,\"name\":null,\"prices\":[", i ? "," : "",
               138586341 + (int)random.Below((uint64_t)keyed / 2) * 7, 339887544 + i);
        // One to four prices, with category numbers counted up from a fixed base; the seat
        // categories below start from the same base.
        for (int p = 0, n = 1 + (int)random.Below(4); p < n; p++)
            Append(compact, "%s{\"amount\":%d,\"audienceSubCategoryId\":337100890,\"seatCategoryId\":%d}", p ? "," : "",
                   10000 + (int)random.Below(90000), 338937295 + p);
        compact += "],\"seatCategories\":[";
        for (int s = 0, n = 1 + (int)random.Below(3); s < n; s++) {
            Append(compact, "%s{\"areas\":[", s ? "," : "");
            // Areas are drawn from the first 40 keys of areaNames, so each one exists there. The
            // empty blockIds lists exercise the bracket pairs that Indented leaves on one line.
            for (int a = 0, m = 1 + (int)random.Below(5); a < m; a++)
                Append(compact, "%s{\"areaId\":%d,\"blockIds\":[]}", a ? "," : "", 205705993 + (int)random.Below(40));
            Append(compact, "],\"seatCategoryId\":%d}", 338937295 + s);
        }
        // The start value needs more than 32 bits, hence the unsigned 64-bit format.
        Append(compact, "],\"seatMapImage\":null,\"start\":%llu,\"venueCode\":\"PLEYEL_PLEYEL\"}",
               1372701600000ull + random.Below(100000000));
    }
    // Both parts are still compact here, so the whole document is indented in one pass.
    text += compact;
    text += "],\"venueNames\":{\"PLEYEL_PLEYEL\":\"Salle Pleyel\"}}";
    return Indented(text);
}

// Without the setting the text is empty. A file that cannot be opened gives an empty text as well,
// because nothing is copied from its buffer.
std::string FromFile() {
    const std::string path = xjqbench::Setting("XJQ_JSON_BENCH_FILE");
    if (path.empty())
        return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The values index the two arrays in Document, so a new shape needs a larger size there, a branch
// in its choice and an entry in main.
enum Shape { kTwitter, kCitm, kMetafile, kFile };

// Made on first use, so that a filtered run makes only the documents it needs.
const std::string &Document(Shape shape) {
    static std::string documents[4];
    static bool made[4] = {};
    // A separate flag is kept because an empty text is a possible result of FromFile and would not
    // show that the work was done. The flags have no lock, so calls must come from one thread. The
    // returned reference stays valid to the program's end, as the strings are static and each is
    // assigned once.
    if (!made[shape]) {
        documents[shape] = shape == kTwitter    ? Twitter()
                           : shape == kCitm     ? Citm()
                           : shape == kMetafile ? Metafile()
                                                : FromFile();
        made[shape] = true;
    }
    return documents[shape];
}

// Both reads, the release included, are what bench/instructions.py compares (ReadOurs ReadRapidJson); the counting
// starts in their callers.
[[gnu::noinline]] bool ReadOurs(const std::string &text) {
    // The function is kept out of line so that it remains a function of its own for the
    // instruction comparison. The tree is made and released inside it, so both costs belong to the
    // read.
    Dictionary *dict = Dictionary_Create();
    Json json;
    Json_Init(&json, dict, true);
    bool ok = Json_ParseBuffer(&json, text.data(), (int64_t)text.size());
    Dictionary_Release(&dict);
    return ok;
}

[[gnu::noinline]] bool ReadRapidJson(const std::string &text) {
    // The document frees its tree when it goes out of scope, after the result has been taken,
    // which matches the explicit release in ReadOurs.
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    return !document.HasParseError();
}

bool ParseOurs(const std::string &text) {
    // The scope closes after ReadOurs has returned, so the release of the tree is counted too.
    xjqbench::CountedScope counted;
    return ReadOurs(text);
}

bool ParseRapidJson(const std::string &text) {
    xjqbench::CountedScope counted;
    return ReadRapidJson(text);
}

void BM_Json_ParseIntoDictionary(benchmark::State &state, Shape shape) {
    // The document is an argument and so is complete before RunTreeRead starts; making it is not
    // part of a read.
    xjqbench::RunTreeRead(state, Document(shape), ParseOurs);
}

void BM_RapidJson_ParseIntoDocument(benchmark::State &state, Shape shape) {
    xjqbench::RunTreeRead(state, Document(shape), ParseRapidJson);
}

// Event parses: each side reports every value to a handler that counts them and keeps nothing.
class CountingHandler : public JsonNodeHandler {
public:
    // Returning true lets the parse go on; the count is the handler's sole effect.
    bool OnNode(Json *, std::string_view, uint8_t, std::string_view, int64_t, int64_t, int32_t *) override {
        ++nodes;
        return true;
    }
    int64_t nodes = 0;
};

// The base class sends null, booleans and numbers to Default, so they are counted without a method
// here. By default it would send keys and the ends of objects and arrays there too, which is why
// those are overridden to count nothing. For {"a":[1,2]} this gives 4 nodes, the object, the list
// and two numbers, where the defaults would give 7.
struct RapidJsonCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidJsonCounter> {
    bool Default() {
        ++nodes;
        return true;
    }
    bool String(const char *, rapidjson::SizeType, bool) { return Default(); }
    bool StartObject() { return Default(); }
    bool StartArray() { return Default(); }
    bool Key(const char *, rapidjson::SizeType, bool) { return true; }
    bool EndObject(rapidjson::SizeType) { return true; }
    bool EndArray(rapidjson::SizeType) { return true; }
    int64_t nodes = 0;
};

void BM_Json_ParseEvents(benchmark::State &state, Shape shape) {
    const std::string &text = Document(shape);
    int64_t nodes = 0;
    for (auto _ : state) {
        CountingHandler handler;
        Json json;
        // No dictionary is given, so the values go to the handler alone and no tree is built.
        Json_Init(&json, nullptr, true);
        Json_SetNodeHandler(&json, &handler);
        if (!Json_ParseBuffer(&json, text.data(), (int64_t)text.size()))
            state.SkipWithError("parse failed");
        // Each iteration has a fresh handler, so this ends up as the count of a single parse, not
        // a sum over iterations.
        nodes = handler.nodes;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    // Shown beside the timing so that the two sides can be compared: differing counts would mean
    // they did not report the same values.
    state.counters["nodes"] = (double)nodes;
}

void BM_RapidJson_ParseEvents(benchmark::State &state, Shape shape) {
    const std::string &text = Document(shape);
    int64_t nodes = 0;
    for (auto _ : state) {
        RapidJsonCounter handler;
        rapidjson::Reader reader;
        // This stream stops at the first null character, so it relies on the terminator that
        // c_str() supplies.
        rapidjson::StringStream in(text.c_str());
        if (reader.Parse(in, handler).IsError())
            state.SkipWithError("parse failed");
        nodes = handler.nodes;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["nodes"] = (double)nodes;
}

// Writing a parsed tree as compact text into memory.
void BM_Json_WriteFromDictionary(benchmark::State &state, Shape shape) {
    Dictionary *dict = Dictionary_Create();
    Json json;
    Json_Init(&json, dict, true);
    // Fills the dictionary before the loop, so the parse is not timed; the same Json object then
    // writes that tree.
    Json_ParseBuffer(&json, Document(shape).data(), (int64_t)Document(shape).size());
    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    int64_t written = 0;
    for (auto _ : state) {
        // Emptied first, so that the length read after the write is the output of this iteration
        // alone.
        MemoryStream_Clear(ms);
        if (!Json_WriteStream(&json, MemoryStream_GetStream(ms)))
            state.SkipWithError("write failed");
        // Throughput is measured in bytes written, not bytes read. For the citm shape the two
        // differ widely, because its input is indented and the output is compact.
        written += MemoryStream_GetLength(ms);
    }
    state.SetBytesProcessed(written);
    MemoryStream_Release(&ms);
    Dictionary_Release(&dict);
}

void BM_RapidJson_WriteFromDocument(benchmark::State &state, Shape shape) {
    rapidjson::Document document;
    document.Parse(Document(shape).data(), Document(shape).size());
    rapidjson::StringBuffer buffer;
    int64_t written = 0;
    for (auto _ : state) {
        // Clearing keeps the memory already reserved, so later iterations normally write without
        // growing the buffer.
        buffer.Clear();
        // A writer remembers that its root value is complete, so each document needs a new one or
        // a reset.
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        if (!document.Accept(writer))
            state.SkipWithError("write failed");
        written += (int64_t)buffer.GetSize();
    }
    state.SetBytesProcessed(written);
}

} // namespace

int main(int argc, char **argv) {
    struct Named {
        const char *name;
        Shape shape;
    };
    const Named shapes[] = {{"twitter", kTwitter}, {"citm", kCitm}, {"metafile", kMetafile}, {"file", kFile}};
    // This list and names run in parallel: the same position must hold a function and its own
    // name, or results would appear under the wrong label.
    void (*const functions[])(benchmark::State &, Shape) = {
        BM_Json_ParseIntoDictionary, BM_RapidJson_ParseIntoDocument, BM_Json_ParseEvents,
        BM_RapidJson_ParseEvents,    BM_Json_WriteFromDictionary,    BM_RapidJson_WriteFromDocument};
    const char *const names[] = {"BM_Json_ParseIntoDictionary", "BM_RapidJson_ParseIntoDocument",
                                 "BM_Json_ParseEvents",         "BM_RapidJson_ParseEvents",
                                 "BM_Json_WriteFromDictionary", "BM_RapidJson_WriteFromDocument"};
    for (size_t f = 0; f < std::size(functions); f++) {
        for (const Named &shape : shapes) {
            // Without the setting there is no text to parse, so the "file" variants are left out:
            // 18 benchmarks are registered instead of 24.
            if (shape.shape == kFile && xjqbench::Setting("XJQ_JSON_BENCH_FILE").empty())
                continue;
            // Names take the form BM_Json_ParseEvents/citm, and the shape is handed to the
            // function as its second argument.
            benchmark::RegisterBenchmark((std::string(names[f]) + "/" + shape.name).c_str(), functions[f], shape.shape)
                ->Unit(benchmark::kMillisecond);
        }
    }
    // The pairs use the names without the shape suffix, ours first and RapidJSON's second, and
    // must be spelled as in the names array.
    return xjqbench::Main(argc, argv,
                          {{"BM_Json_ParseIntoDictionary", "BM_RapidJson_ParseIntoDocument"},
                           {"BM_Json_ParseEvents", "BM_RapidJson_ParseEvents"},
                           {"BM_Json_WriteFromDictionary", "BM_RapidJson_WriteFromDocument"}});
}
