// The MIME table: 194 extensions mapped to content types, looked up without regard to case.
#include "core/mime.h"

#include "core/bitfield.h"
#include "core/str.h"

namespace {

// Every member of a row refers to a string literal, so a row owns nothing. Copies of it in the
// lookup map stay valid for the life of the program.
struct MimeRow {
    // The key is written without its dot. The map built from the rows stores this view itself
    // rather than a copy of the text, which works because literals never go away.
    std::string_view extension;
    MimeType type;
};

// Row order matters only if an extension is listed twice: the map keeps the first row and drops
// later ones. The row with the empty key must stay, because Mime_GetTypeForPath falls back to it
// and uses the result without a further test. Keys may be written in either case, since both
// hashing and comparison ignore it.
constexpr MimeRow kRows[] = {
    {"", {"application", "octet-stream"}},
    {"a", {"application", "octet-stream"}},
    {"bin", {"application", "octet-stream"}},
    {"class", {"application", "octet-stream"}},
    {"dll", {"application", "octet-stream"}},
    {"dmg", {"application", "octet-stream"}},
    {"dms", {"application", "octet-stream"}},
    {"dump", {"application", "octet-stream"}},
    {"exe", {"application", "octet-stream"}},
    {"lha", {"application", "octet-stream"}},
    {"lzh", {"application", "octet-stream"}},
    {"o", {"application", "octet-stream"}},
    {"so", {"application", "octet-stream"}},
    {"asc", {"text", "plain"}},
    {"c", {"text", "plain"}},
    {"cpp", {"text", "plain"}},
    {"h", {"text", "plain"}},
    {"hpp", {"text", "plain"}},
    {"nfo", {"text", "plain"}},
    {"txt", {"text", "plain"}},
    {"css", {"text", "css"}},
    {"etx", {"text", "x-setext"}},
    {"htc", {"text", "x-component"}},
    {"htm", {"text", "html"}},
    {"html", {"text", "html"}},
    {"shtm", {"text", "html"}},
    {"shtml", {"text", "html"}},
    {"rtf", {"text", "rtf"}},
    {"rtx", {"text", "richtext"}},
    {"sgm", {"text", "sgml"}},
    {"sgml", {"text", "sgml"}},
    {"tsv", {"text", "tab-separated-values"}},
    {"yaml", {"text", "x-yaml"}},
    {"yml", {"text", "x-yaml"}},
    {"bmp", {"image", "bmp"}},
    {"cgm", {"image", "cgm"}},
    {"cmx", {"image", "x-cmd"}},
    {"gif", {"image", "gif"}},
    {"ief", {"image", "ief"}},
    {"jfif", {"image", "jpeg"}},
    {"jpe", {"image", "jpeg"}},
    {"jpeg", {"image", "jpeg"}},
    {"jpg", {"image", "jpeg"}},
    {"pbm", {"image", "x-portable-bitmap"}},
    {"pgm", {"image", "x-portable-graymap"}},
    {"png", {"image", "png"}},
    {"pnm", {"image", "x-portable-anymap"}},
    {"ppm", {"image", "x-portable-pixmap"}},
    {"ras", {"image", "x-cmu-raster"}},
    {"rgb", {"image", "x-rgb"}},
    {"svg", {"image", "svg+xml"}},
    {"tif", {"image", "tiff"}},
    {"tiff", {"image", "tiff"}},
    {"xbm", {"image", "x-xbitmap"}},
    {"xpm", {"image", "x-xpixmap"}},
    {"xwd", {"image", "x-xwindowdump"}},
    {"aif", {"audio", "x-aiff"}},
    {"aifc", {"audio", "x-aiff"}},
    {"aiff", {"audio", "x-aiff"}},
    {"au", {"audio", "basic"}},
    {"snd", {"audio", "basic"}},
    {"kar", {"audio", "midi"}},
    {"mid", {"audio", "midi"}},
    {"midi", {"audio", "midi"}},
    {"m3u", {"audio", "x-mpegurl"}},
    {"mp3url", {"audio", "x-mpegurl"}},
    {"mp2", {"audio", "mpeg"}},
    {"mp3", {"audio", "mpeg"}},
    {"mpga", {"audio", "mpeg"}},
    {"pls", {"audio", "x-scpls"}},
    {"ra", {"audio", "x-realaudio"}},
    {"ram", {"audio", "x-pn-realaudio"}},
    {"rm", {"audio", "x-pn-realaudio"}},
    {"rpm", {"audio", "x-pn-realaudio-plugin"}},
    {"stream", {"audio", "x-qt-stream"}},
    {"wav", {"audio", "wav"}},
    {"wax", {"audio", "x-ms-wax"}},
    {"wma", {"audio", "x-ms-wma"}},
    {"asf", {"video", "x-ms-asf"}},
    {"asx", {"video", "x-ms-asf"}},
    {"avi", {"video", "x-msvideo"}},
    {"mov", {"video", "quicktime"}},
    {"qt", {"video", "quicktime"}},
    {"movie", {"video", "x-sgi-movie"}},
    {"mv", {"video", "x-sgi-movie"}},
    {"mpe", {"video", "mpeg"}},
    {"mpeg", {"video", "mpeg"}},
    {"mpg", {"video", "mpeg"}},
    {"viv", {"video", "vnd.vivo"}},
    {"vx", {"video", "x-rad-screenplay"}},
    {"wm", {"video", "x-ms-wm"}},
    {"wmv", {"video", "x-ms-wmv"}},
    {"wmx", {"video", "x-ms-wmx"}},
    {"wvx", {"video", "x-ms-wvx"}},
    {"aam", {"application", "x-authorware-map"}},
    {"aas", {"application", "x-authorware-seg"}},
    {"ai", {"application", "postscript"}},
    {"eps", {"application", "postscript"}},
    {"ps", {"application", "postscript"}},
    {"atom", {"application", "atom+xml"}},
    {"bat", {"application", "cd"}},
    {"bcpio", {"application", "x-bcpio"}},
    {"cdf", {"application", "x-netcdf"}},
    {"nc", {"application", "x-netcdf"}},
    {"cip", {"application", "wordperfect5.1"}},
    {"wp", {"application", "wordperfect5.1"}},
    {"wp5", {"application", "wordperfect5.1"}},
    {"wp6", {"application", "wordperfect5.1"}},
    {"cpio", {"application", "x-cpio"}},
    {"cpt", {"application", "mac-compactpro"}},
    {"csh", {"application", "x-csh"}},
    {"dcr", {"application", "x-director"}},
    {"dir", {"application", "x-director"}},
    {"dxr", {"application", "x-director"}},
    {"fgd", {"application", "x-director"}},
    {"doc", {"application", "msword"}},
    {"dvi", {"application", "x-dvi"}},
    {"ez", {"application", "andrew-inset"}},
    {"gram", {"application", "srgs"}},
    {"grxml", {"application", "srgs+xml"}},
    {"gtar", {"application", "x-gtar"}},
    {"gz", {"application", "x-gzip"}},
    {"hdf", {"application", "x-hdf"}},
    {"hqx", {"application", "mac-binhex40"}},
    {"iv", {"application", "x-inventor"}},
    {"js", {"application", "x-javascript"}},
    {"json", {"application", "json"}},
    {"latex", {"application", "x-latex"}},
    {"man", {"application", "x-troff-man"}},
    {"mathml", {"application", "mathml+xml"}},
    {"me", {"application", "x-troff-me"}},
    {"mif", {"application", "x-mif"}},
    {"ms", {"application", "x-troff-ms"}},
    {"oda", {"application", "oda"}},
    {"ogg", {"application", "ogg"}},
    {"pac", {"application", "x-ns-proxy-autoconfig"}},
    {"pdf", {"application", "pdf"}},
    {"pgn", {"application", "x-chess-pgn"}},
    {"phps", {"application", "x-httpd-php3-source"}},
    {"phtml", {"application", "x-httpd-php3"}},
    {"ppt", {"application", "vnd.ms-powerpoint"}},
    {"rdf", {"application", "rdf+xml"}},
    {"roff", {"application", "x-troff"}},
    {"t", {"application", "x-troff"}},
    {"tr", {"application", "x-troff"}},
    {"sea", {"application", "macbinary"}},
    {"sh", {"application", "x-sh"}},
    {"shar", {"application", "x-shar"}},
    {"sit", {"application", "x-stuffit"}},
    {"skd", {"application", "x-koan"}},
    {"skm", {"application", "x-koan"}},
    {"skp", {"application", "x-koan"}},
    {"skt", {"application", "x-koan"}},
    {"smi", {"application", "smil"}},
    {"smil", {"application", "smil"}},
    {"spl", {"application", "futuresplash"}},
    {"spr", {"application", "x-sprite"}},
    {"sprite", {"application", "x-sprite"}},
    {"src", {"application", "x-wais-source"}},
    {"wsrc", {"application", "x-wais-source"}},
    {"sv4cpio", {"application", "x-sv4cpio"}},
    {"sv4crc", {"application", "x-sv4crc"}},
    {"swf", {"application", "x-shockwave-flash"}},
    {"tar", {"application", "x-tar"}},
    {"tcl", {"application", "x-tcl"}},
    {"tex", {"application", "x-tex"}},
    {"texi", {"application", "x-texinfo"}},
    {"texinfo", {"application", "x-texinfo"}},
    {"tsp", {"application", "dsptype"}},
    {"ustar", {"application", "x-ustar"}},
    {"vcd", {"application", "x-cdlink"}},
    {"vmd", {"application", "vocaltec-media-desc"}},
    {"vmf", {"application", "vocaltec-media-file"}},
    {"wg", {"application", "x-worldgroup"}},
    {"wmd", {"application", "x-ms-wmd"}},
    {"wmp", {"application", "webmap"}},
    {"wmz", {"application", "x-ms-wmz"}},
    {"xls", {"application", "x-excel"}},
    {"xml", {"application", "xml"}},
    {"xul", {"application", "vnd.mozilla.xul+xml"}},
    {"z", {"application", "x-compress"}},
    {"zip", {"application", "zip"}},
    {"mime", {"message", "rfc822"}},
    {"iges", {"model", "iges"}},
    {"igs", {"model", "iges"}},
    {"mesh", {"model", "mesh"}},
    {"msh", {"model", "mesh"}},
    {"silo", {"model", "mesh"}},
    {"vrml", {"model", "vrml"}},
    {"wrl", {"model", "vrml"}},
    {"eot", {"application", "vnd.ms-fontobject"}},
    {"otf", {"font", "otf"}},
    {"ttf", {"font", "ttf"}},
    {"woff", {"application", "x-font-woff"}},
};

// Each entry is compared with the whole subtype, not with a part of it. So application/xml counts
// as text through this list, while application/atom+xml does not.
constexpr const char *kTextSubtypes[] = {"x-www-form-urlencoded", "json", "x-latex", "xml"};

} // namespace

// The hash must ignore case just as MimeKeyEqual does. An unordered map compares only keys that
// land in the same bucket, so if "PNG" and "png" hashed differently, the lookup could miss a row
// that the comparison would accept.
size_t MimeKeyHash::operator()(std::string_view key) const {
    return static_cast<size_t>(Str_HashNoCase(key));
}

// Decides when two keys are the same row. Any change to what counts as equal here needs the same
// change in MimeKeyHash, or equal keys would get different hashes.
bool MimeKeyEqual::operator()(std::string_view a, std::string_view b) const {
    return StringView_EqualNoCase(a, b);
}

// The reference stays valid until the program ends, and the map is const, so callers can hold on
// to it and read it without copying.
const MimeTable &Mime_GetTable() {
    // A static inside a function is initialised once, on the first call, and the language makes
    // other threads wait until that is done. Building it here also makes the table available to
    // code that runs during static initialisation of other files.
    static const MimeTable table = [] {
        MimeTable rows;
        // emplace leaves an existing key alone, which is why the first of two rows with the same
        // extension, in whatever case, would win.
        for (const MimeRow &row : kRows)
            rows.emplace(row.extension, row.type);
        return rows;
    }();
    return table;
}

// Walks back from the end of the path to the last dot, then looks up what follows it.
// "site/app.tar.GZ" gives "GZ", which finds the "gz" row and so application/x-gzip. The result is
// always a row of the table, never an empty type.
MimeType Mime_GetTypeForPath(std::string_view path) {
    // Stays empty when the scan finds no dot, and the empty text is itself the key of the default
    // row.
    std::string_view extension;
    // i is one past the character under test, so the unsigned counter can stop at 0 without
    // wrapping, and an empty path skips the loop.
    for (size_t i = path.size(); i > 0; i--) {
        const char c = path[i - 1];
        // Stopping at a separator keeps a dot in a folder name from counting: "conf.d/readme" has
        // no extension. The colon ends the scan too, so a drive or stream prefix is not searched.
        if (c == '/' || c == '\\' || c == ':')
            break;
        if (c == '.') {
            // Since i is already one past the dot, the view starts right behind it. For "name."
            // that is the end of the path, which gives an empty extension and the default row.
            extension = path.substr(i);
            break;
        }
    }
    const MimeTable &table = Mime_GetTable();
    auto found = table.find(extension);
    // An extension that is not listed, such as "xyz", gets a second lookup with the empty key.
    // That row is in the table, so found can be dereferenced below.
    if (found == table.end())
        found = table.find(std::string_view());
    // Returns a copy of two pointers to literals, so the caller has nothing to free.
    return found->second;
}

// Tests the two prefixes first and looks at the subtype only for application types. Anything else,
// such as image/svg+xml or an empty text, is not text.
bool Mime_IsText(std::string_view contentType) {
    if (StringView_StartsWithNoCase(contentType, "text/"))
        return true;
    if (!StringView_StartsWithNoCase(contentType, "application/"))
        return false;
    // The prefix test above guarantees a slash. In "application/json; charset=utf-8" it is at
    // index 11, so the subtype starts at 12 as "json; charset=utf-8".
    std::string_view subtype = contentType.substr(contentType.find('/') + 1);
    // Cuts at the semicolon, leaving "json" in that example. Without parameters find returns npos,
    // and substr then keeps the whole subtype.
    subtype = subtype.substr(0, subtype.find(';'));
    for (const char *text : kTextSubtypes)
        if (StringView_EqualNoCase(subtype, text))
            return true;
    return false;
}
