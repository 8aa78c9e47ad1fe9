// The kinds of failure a repository's server can give for a document or a piece, each as a rule of
// tools/repo_server.py, and what a sync must make of it whatever drives it (repodriver, wf-run's RepositorySync, the
// demo): a final one ends the run at its first attempt with a line naming the entry, its URL and the rule; a transient
// one is asked again and, the server having recovered, the build completes. Attempts are counted in the server's log.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/serverlog.h"

namespace xjqtest {

// The entries a row is played on.
enum FailureEntry : unsigned {
    kFailCatalog = 1,
    kFailMetafile = 2,
    kFailAlias = 4,
    kFailPiece = 8,
    kFailDocuments = kFailCatalog | kFailMetafile | kFailAlias,
};

struct FailureKind {
    std::string kind;     // for the trace
    unsigned entries;     // FailureEntry bits
    std::string rule;     // the rule's keys besides its "path"
    std::string config;   // keys of the repository's configuration the row needs, each with a trailing comma
    int64_t documentCode; // the run's last error when a document fails so; 0: transient, the build completes
    int64_t pieceCode;    // the same for a piece
    std::string documentSays, pieceSays; // words of the failure's line besides the URL

    int64_t CodeFor(unsigned entry) const { return entry == kFailPiece ? pieceCode : documentCode; }
    const std::string &SaysFor(unsigned entry) const { return entry == kFailPiece ? pieceSays : documentSays; }
};

// Paths under the server's root of a body that is no JSON and of a JSON value that no document is; empty: that row
// is left out.
struct FailureBodies {
    std::string notJson, wrongShape;
};

inline std::vector<FailureKind> FailureKinds(const FailureBodies &bodies) {
    const std::string challenge = R"(, "headers": {"WWW-Authenticate": "Basic realm=\"build\""})";
    const std::string refused =
        "The URL or a redirect leads to a scheme other than http:// or https://, which is refused.";
    const auto redirect = [](const std::string &target) {
        return "is refused: it redirects to " + target + ", and a server may redirect only to http:// or https://";
    };
    std::vector<FailureKind> kinds = {
        // A document fetch has no credentials to answer a challenge with: its request is cancelled (972); a piece's
        // request takes no challenge and keeps the answer.
        {"401 with a challenge", kFailDocuments | kFailPiece, R"("status": 401)" + challenge, "", 972, 401,
         "Authentication request canceled", "The server answered 401 Authorization required."},
        {"401", kFailDocuments | kFailPiece, R"("status": 401)", "", 401, 401,
         "The server answered 401 Authorization required.", "The server answered 401 Authorization required."},
        {"403", kFailDocuments | kFailPiece, R"("status": 403)", "", 403, 403, "The server answered 403 Forbidden.",
         "The server answered 403 Forbidden."},
        {"redirect to file://", kFailDocuments | kFailPiece, R"("location": "file:///etc/hostname")", "", 994, 994,
         redirect("file:///etc/hostname"), refused},
        {"redirect to ftp://", kFailDocuments | kFailPiece, R"("location": "ftp://127.0.0.1:9/x")", "", 994, 994,
         redirect("ftp://127.0.0.1:9/x"), refused},
        // The pinned digest refutes the served metafile (a rule that never applies leaves its answer as it is).
        {"a digest the pinned one refutes", kFailMetafile, R"("status": 200, "count": 0)",
         R"("metafileDigest": "0000000000000000000000000000000000000000000000000000000000000000", )", 979, 0,
         "is refused: its digest is not the one pinned for it (metafileDigest)", ""},
        {"503 once", kFailDocuments | kFailPiece, R"("status": 503, "count": 1)", "", 0, 0, "", ""},
    };
    if (!bodies.notJson.empty())
        kinds.push_back({"no JSON", kFailDocuments, R"("serve": ")" + bodies.notJson + "\"", "", 987, 0,
                         "is refused: it is not a JSON document", ""});
    if (!bodies.wrongShape.empty())
        kinds.push_back({"the wrong shape", kFailDocuments, R"("serve": ")" + bodies.wrongShape + "\"", "", 976, 0,
                         "is refused: The document is not a JSON object", ""});
    return kinds;
}

// An answer held past a stall time of one second, once: the transfer is given up and asked again after the policy's
// wait for a timed-out transfer, which a driver passes only with its clock moved on while nothing is under way (so it
// stands apart from the table).
inline FailureKind StalledOnce() {
    return {"stalled once", kFailDocuments | kFailPiece, R"("delay": 3, "count": 1)", "", 0, 0, "", ""};
}

// The rules file that plays the row on the path (a glob of the server's paths).
inline std::string FailureRules(const FailureKind &row, const std::string &path) {
    return R"([{"path": ")" + path + "\", " + row.rule + "}]";
}

// How often each request the server answered was asked, by path and range: those for the path, or below the folder
// when the path ends in "*".
inline std::map<std::string, int> AttemptsAt(const ServerLog &log, const std::string &path) {
    const bool folder = !path.empty() && path.back() == '*';
    const std::string prefix = folder ? path.substr(0, path.size() - 1) : path;
    std::map<std::string, int> attempts;
    for (const ServedRequest &request : log.Answered())
        if (folder ? request.path.starts_with(prefix) : request.path == path)
            attempts[request.path + " " + request.range]++;
    return attempts;
}

// Whether one request was asked twice and every other once: a transient failure asked again, and no more.
inline bool AskedAgainOnce(const std::map<std::string, int> &attempts) {
    int twice = 0;
    for (const auto &[request, count] : attempts) {
        if (count > 2)
            return false;
        twice += count == 2;
    }
    return twice == 1;
}

// Plays each row of the table on each of the entries (each with a member `entry`, a FailureEntry) it applies to:
// play(row, entry), under a trace naming both.
template <typename Entry, size_t N, typename Play>
void PlayFailureKinds(const FailureBodies &bodies, const Entry (&entries)[N], const Play &play) {
    for (const FailureKind &row : FailureKinds(bodies))
        for (const Entry &entry : entries)
            if ((row.entries & entry.entry) != 0) {
                SCOPED_TRACE(row.kind + " for entry " + std::to_string(entry.entry));
                play(row, entry);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
}

} // namespace xjqtest
