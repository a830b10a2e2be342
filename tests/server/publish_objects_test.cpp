// publish's objects: every stream also under the name of its bytes (large ones and the updater as
// hard links of their .bz2, small ones in packs), kept in place across releases, removed once no
// kept list names them, and checked by --verify. Checked with pugixml and OpenSSL, not publish's
// own readers.
#include "BuildPaths.h"
#include "Exception.h"
#include "Helpers.h"
#include "PublishRun.h"
#include "ObjectStore.h"
#include "Publish.h"
#include "Signing.h"
#include "Verify.h"
#include "VerifyCopy.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace helpers;

namespace {

// Runs the publisher on small generated games in temporary folders and compares the list it wrote
// with the files on disk. Tests publish in process through the fixture or by the command line;
// readList parses files.xml into entries, and namedBy turns those entries into the file names that
// objectFiles should find. Tests about history publish several times into one output folder,
// because a run builds on the packs and list copies left by the one before. The limit here decides
// where a stream is expected: up to 9437184 bytes in a pack, one byte more as an object of its
// own.
constexpr std::int64_t kSingleFileLimit = 9 * 1048576;

// One entry of the list as written, without any check. Digests stay empty and numbers stay -1 when
// their attribute is absent; hasOffset tells an absent offset apart from any value that was
// written.
struct Listed {
    std::string element;
    std::int64_t size = -1;
    std::string object;
    std::string pack;
    std::int64_t offset = -1;
    bool hasOffset = false;
    std::string indexSha256;
};

// Keys are the listed paths with their backslashes, and the map sorts them; the pack order checks
// rely on that order. Of two entries with the same path the later one wins. Text that does not
// parse is a test failure but does not stop the caller.
std::map<std::string, Listed> readList(const std::string& text) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_buffer(text.data(), text.size()));
    std::map<std::string, Listed> entries;
    for (pugi::xml_node node : document.document_element().children()) {
        Listed entry;
        entry.element = node.name();
        entry.size = node.attribute("size").as_llong(-1);
        entry.object = node.attribute("object").value();
        entry.pack = node.attribute("pack").value();
        entry.offset = node.attribute("offset").as_llong(-1);
        entry.hasOffset = !node.attribute("offset").empty();
        entry.indexSha256 = node.attribute("index-sha256").value();
        entries[node.attribute("path").value()] = entry;
    }
    return entries;
}

// The list writes paths with backslashes while the folder is walked with slashes: "data\f003.bin"
// becomes "data/f003.bin".
std::string relativeOf(std::string listed) {
    for (char& c : listed)
        if (c == '\\') c = '/';
    return listed;
}

// The first two digits of the digest are repeated as a folder, so a name that starts with "ab"
// lies at objects/ab/ab... with its suffix.
fs::path objectPath(const fs::path& out, const std::string& hex, const std::string& suffix) {
    return out / "objects" / hex.substr(0, 2) / (hex + suffix);
}

// Every file under objects/, by its path there ("ab/ab...pack").
std::set<std::string> objectFiles(const fs::path& out) {
    std::set<std::string> files;
    // A publication without objects has no such folder, and the iterator would throw on it. The
    // walk does not enter links to folders, but a link to a regular file is counted like a file.
    if (!fs::exists(out / "objects")) return files;
    for (const auto& item : fs::recursive_directory_iterator(out / "objects"))
        if (item.is_regular_file()) files.insert(item.path().lexically_relative(out / "objects").generic_string());
    return files;
}

// The objects/ paths a list names.
std::set<std::string> namedBy(const std::string& list) {
    // A set, because many entries share one pack and it must count once. An index digest adds a
    // name only when its entry also has an object of its own.
    std::set<std::string> named;
    for (const auto& [path, entry] : readList(list)) {
        if (!entry.object.empty()) named.insert(entry.object.substr(0, 2) + "/" + entry.object + ".bz2");
        if (!entry.object.empty() && !entry.indexSha256.empty())
            named.insert(entry.indexSha256.substr(0, 2) + "/" + entry.indexSha256 + ".idx");
        if (!entry.pack.empty()) named.insert(entry.pack.substr(0, 2) + "/" + entry.pack + ".pack");
    }
    return named;
}

// Returns whatever lies in lists/, not only the publisher's copies, so a test that puts its own
// file there must expect it in the result.
std::set<std::string> listCopies(const fs::path& out) {
    std::set<std::string> copies;
    if (!fs::exists(out / "lists")) return copies;
    for (const auto& item : fs::directory_iterator(out / "lists")) copies.insert(item.path().filename().string());
    return copies;
}

// A game of small files (data/fNNN.bin) and the updater; a large file on demand.
class PublishObjects : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with an empty output
    // folder and the first Publish in it is a first release.
    PublishObjects() : source_("objects_source"), out_("objects_out") {}

    // The number is padded to three digits so that, up to 999, the sorted order of the names is
    // also the order of the numbers.
    static std::string SmallName(int i) {
        char name[32];
        std::snprintf(name, sizeof name, "data/f%03d.bin", i);
        return name;
    }
    // Drops the five characters of "data/" and puts the list's separator back: 3 gives
    // "data\f003.bin".
    static std::string SmallListed(int i) { return "data\\" + SmallName(i).substr(5); }
    // Files 0 to count-1, each of a few KB, different for every `version`.
    void AddSmall(int count, unsigned version = 0) {
        // Lengths repeat every 50 files: files 0 and 50 both have 1000 bytes and file 49 has 1000
        // + 37 * 49 = 2813. The second argument still differs between files of one version, so
        // equal lengths do not mean equal content.
        for (int i = 0; i < count; ++i) Write(SmallName(i), RandomBytes(1000 + 37 * static_cast<std::size_t>(i % 50), 100 * version + i));
    }
    void Write(const std::string& relative, const std::string& content) { WriteFile(source_ / U8(relative), content); }
    // Compressed, it is larger than the launcher's single-request limit, and it is cut at chunks.
    void AddLarge() { Write("big/large.pak", RandomBytes(kSingleFileLimit + 100000, 4)); }

    // The settings shared by the tests. The self option names the file whose entry becomes the
    // "self" element, and SetUp writes that file before each test.
    publish::Options Options() const {
        publish::Options options;
        options.source = source_.path();
        options.out = out_.path();
        options.self = "Launcher.exe";
        options.threads = 4;
        options.largeFile = 1 << 20;
        return options;
    }
    // The change runs after the shared settings and can override any of them. The default is an
    // empty function, which would throw if it were called, hence the test before the call.
    publish::Report Publish(const std::function<void(publish::Options&)>& change = {}) {
        publish::Options options = Options();
        if (change) change(options);
        return publish::Publish(options);
    }
    std::string List() const { return ReadFile(out_ / "files.xml"); }
    std::string Stream(const std::string& listed) const { return ReadFile(out_ / U8(relativeOf(listed) + ".bz2")); }

    void SetUp() override { Write("Launcher.exe", "MZ launcher " + RandomBytes(3000, 9)); }

    TempFolder source_;
    TempFolder out_;
};

// A fresh folder: each entry names exactly one place, which holds its path-named stream's bytes.
TEST_F(PublishObjects, AFreshPublicationNamesEveryStreamByItsBytes) {
    AddSmall(40);
    AddLarge();
    // The 40 files hold 40000 + 37 * 780 = 68860 bytes before compression, so a limit of 20000
    // bytes spreads them over several packs.
    const publish::Report report = Publish([](publish::Options& o) { o.packBytes = 20000; });
    const std::string list = List();
    const auto entries = readList(list);

    std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> packs;  // pack -> (offset, listed)
    std::int64_t linked = 0;
    for (const auto& [listed, entry] : entries) {
        SCOPED_TRACE(listed);
        // Decides the expected place of an entry. One that stands alone has an object and neither
        // pack nor offset; any other has a pack and an offset and no object. The three checks
        // below hold both directions.
        const bool alone = entry.element == "self" || entry.size > kSingleFileLimit;
        EXPECT_EQ(!entry.object.empty(), alone);
        EXPECT_EQ(!entry.pack.empty(), !alone);
        EXPECT_EQ(entry.hasOffset, !alone);
        const fs::path stream = out_ / U8(relativeOf(listed) + ".bz2");
        if (alone) {
            const fs::path object = objectPath(out_.path(), entry.object, ".bz2");
            EXPECT_EQ(Sha256Hex(ReadFile(object)), entry.object);
            EXPECT_TRUE(fs::equivalent(object, stream)) << "a hard link of the path-named .bz2";
#ifndef _WIN32
            // Wine reports one link for each name of a hard-linked file.
            EXPECT_EQ(fs::hard_link_count(object), 2u);
#endif
            // Adds up the bytes that objects/ shares with the path-named files, streams here and
            // chunk indexes below, for comparison with the storage report at the end.
            linked += entry.size;
            if (!entry.indexSha256.empty()) {
                const fs::path index = objectPath(out_.path(), entry.indexSha256, ".idx");
                EXPECT_TRUE(fs::equivalent(index, fs::path(stream) += ".idx"));
                linked += static_cast<std::int64_t>(fs::file_size(index));
            }
            continue;
        }
        const std::string pack = ReadFile(objectPath(out_.path(), entry.pack, ".pack"));
        // Stops the test before the substr below: an offset beyond the end would throw, and a
        // length beyond it would be cut short without a word.
        ASSERT_LE(entry.offset + entry.size, static_cast<std::int64_t>(pack.size()));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings on a
        // failure.
        EXPECT_TRUE(pack.substr(static_cast<std::size_t>(entry.offset), static_cast<std::size_t>(entry.size)) == ReadFile(stream));
        packs[entry.pack].emplace_back(entry.offset, listed);
    }
    EXPECT_FALSE(entries.at("big\\large.pak").indexSha256.empty()) << "the large file has a chunk index";

    // Back to back in listed order; a pack closes once it reaches the limit, never before.
    ASSERT_GE(packs.size(), 3u);
    // The reverse search finds the last entry that lies in a pack; base() points one past it, and
    // prev steps back onto it. This needs at least one packed entry, which the assertion above
    // ensures. Its pack is the one that may stay below the limit, since the files ran out.
    const std::string lastPack = std::prev(std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) {
                                               return !e.second.pack.empty();
                                           }).base())->second.pack;
    std::int64_t packBytes = 0;
    for (auto& [pack, streams] : packs) {
        SCOPED_TRACE(pack);
        const std::string bytes = ReadFile(objectPath(out_.path(), pack, ".pack"));
        EXPECT_EQ(Sha256Hex(bytes), pack);
        // The pairs were collected in the order of the names; sorted by offset, they let the
        // running sum below find every gap and overlap.
        std::sort(streams.begin(), streams.end());
        std::int64_t at = 0;
        for (const auto& [offset, listed] : streams) {
            EXPECT_EQ(offset, at) << listed;
            at += entries.at(listed).size;
        }
        EXPECT_EQ(at, static_cast<std::int64_t>(bytes.size())) << "a fresh pack holds nothing else";
        // Without its last stream the pack must have been under the limit. With 18900 bytes so far
        // a stream of 1500 still goes in, giving 20400, and then the pack must close.
        EXPECT_LT(at - entries.at(streams.back().second).size, 20000) << "it went on past the limit";
        if (pack != lastPack) {
            EXPECT_GE(at, 20000) << "closed before the limit";
        }
        packBytes += at;
    }
    std::vector<std::string> listedSmall;
    for (const auto& [listed, entry] : entries)
        if (!entry.pack.empty()) listedSmall.push_back(listed);
    // The loop above shows that a pack has no gaps but not which stream follows which. Here
    // neighbours in the list that share a pack must also be neighbours in it.
    for (std::size_t i = 1; i < listedSmall.size(); ++i) {
        const auto& a = entries.at(listedSmall[i - 1]);
        const auto& b = entries.at(listedSmall[i]);
        if (a.pack == b.pack) {
            EXPECT_EQ(a.offset + a.size, b.offset) << listedSmall[i] << " follows " << listedSmall[i - 1];
        }
    }

    // Nothing under objects/ that the list does not name, and the list's copy in lists/.
    std::set<std::string> named = namedBy(list);
    // Equality of the sets checks both directions: a named object that is absent fails, and so
    // does a file that no entry names.
    EXPECT_EQ(objectFiles(out_.path()), named);
    EXPECT_EQ(ReadFile(out_ / "lists" / (std::to_string(report.serial) + ".xml")), list);

    // Hard links count once: the folder is the path-named layout, the packs and the list's copy.
    const publish::Storage& storage = report.storage;
    // The linked bytes appear in objectsLinked and in objects but add nothing to the folder, which
    // grows by the packs and the list's copy alone.
    EXPECT_EQ(storage.objectsLinked, linked);
    EXPECT_EQ(storage.objects, linked + packBytes);
    EXPECT_EQ(storage.folder, storage.withoutObjects + packBytes + static_cast<std::int64_t>(list.size()));
    EXPECT_EQ(report.objectBytesWritten, packBytes) << "links cost nothing";
    EXPECT_EQ(report.packsWritten, static_cast<std::int64_t>(packs.size()));
    const std::string lines = publish::StorageLines(report);
    char ratio[64];
    // Formats the expected ratio with the same two decimals as the report, so the comparison is of
    // text and not of rounded numbers.
    std::snprintf(ratio, sizeof ratio, "(%.2fx the path-named files alone)", static_cast<double>(storage.folder) / static_cast<double>(storage.withoutObjects));
    EXPECT_NE(lines.find(ratio), std::string::npos) << lines;

    publish::VerifyOptions verify;
    verify.folder = out_.path();
    const publish::VerifyReport verified = publish::Verify(verify);
    EXPECT_TRUE(verified.problems.empty()) << ::testing::PrintToString(verified.problems);
    // Verify counts objects, not entries: a pack with many streams in it counts as one.
    EXPECT_EQ(verified.objects, static_cast<std::int64_t>(named.size()));
}

// 5% of the files changed: the others keep pack and offset, and the release writes about the
// changed streams only.
TEST_F(PublishObjects, ASmallChangeWritesOnlyTheChangedStreams) {
    AddSmall(200);
    Publish();
    const auto before = readList(List());
    const std::set<std::string> packsBefore = objectFiles(out_.path());

    std::set<std::string> changed;
    // Takes files 0, 20, ... 180, ten of the 200. Their new content is 15000 bytes against roughly
    // 380000 in all, so the bytes written stay well below the tenth that is allowed further down.
    for (int i = 0; i < 200; i += 20) {
        Write(SmallName(i), RandomBytes(1500, 5000 + static_cast<unsigned>(i)));
        changed.insert(SmallListed(i));
    }
    const publish::Report report = Publish();
    const auto after = readList(List());

    std::int64_t changedBytes = 0, releaseBytes = 0;
    std::set<std::string> newPacks;
    for (const auto& [listed, entry] : after) {
        SCOPED_TRACE(listed);
        releaseBytes += entry.size;
        if (entry.element == "self") {
            // The updater did not change, so its stream has the same bytes and therefore the same
            // name as in the first release.
            EXPECT_EQ(entry.object, before.at(listed).object);
            continue;
        }
        if (changed.count(listed)) {
            changedBytes += entry.size;
            newPacks.insert(entry.pack);
            // A changed stream must lie in a pack that did not exist before. Packs are named by
            // their content, so nothing can be appended to an old one.
            EXPECT_EQ(packsBefore.count(entry.pack.substr(0, 2) + "/" + entry.pack + ".pack"), 0u);
        } else {
            EXPECT_EQ(entry.pack, before.at(listed).pack);
            EXPECT_EQ(entry.offset, before.at(listed).offset);
        }
    }
    EXPECT_EQ(changed.size(), 10u);
    EXPECT_EQ(newPacks.size(), 1u);
    EXPECT_EQ(report.packsWritten, 1);
    // The old packs keep their dead bytes, because too few of them died for a rewrite to be due.
    EXPECT_EQ(report.packsRetired, 0);
    EXPECT_EQ(report.objectBytesWritten, changedBytes) << "exactly the changed streams";
    EXPECT_LE(report.objectBytesWritten * 10, releaseBytes) << report.objectBytesWritten << " of " << releaseBytes;
    for (const std::string& file : packsBefore) EXPECT_TRUE(fs::exists(out_ / "objects" / file)) << file;

    publish::VerifyOptions verify;
    verify.folder = out_.path();
    EXPECT_TRUE(publish::Verify(verify).problems.empty());
}

// More than a quarter of a pack changed: its live streams move into the new pack, and the old
// pack goes only once no kept list names it.
TEST_F(PublishObjects, AMostlyDeadPackIsRewrittenAndLeavesAfterTheKeepWindow) {
    AddSmall(20);
    Publish();
    const auto first = readList(List());
    const std::string oldPack = first.at("data\\f000.bin").pack;
    for (const auto& [listed, entry] : first)
        if (entry.element != "self") {
            ASSERT_EQ(entry.pack, oldPack) << "one pack to start with";
        }

    // 8 of 20 files, the smallest: a third of the pack's bytes dead.
    for (int i = 0; i < 8; ++i) Write(SmallName(i), RandomBytes(1200, 7000 + static_cast<unsigned>(i)));
    const publish::Report second = Publish();
    EXPECT_EQ(second.packsRetired, 1);
    const auto entries = readList(List());
    for (const auto& [listed, entry] : entries) {
        if (entry.element == "self") continue;
        // This holds for the twelve unchanged files as well: once the pack is given up, its live
        // streams get a new place although their content is the same.
        EXPECT_NE(entry.pack, oldPack) << listed;
        const std::string pack = ReadFile(objectPath(out_.path(), entry.pack, ".pack"));
        EXPECT_TRUE(pack.substr(static_cast<std::size_t>(entry.offset), static_cast<std::size_t>(entry.size)) == Stream(listed)) << listed;
    }

    // --keep 3: the first list stays in the window for two more publications.
    const fs::path old = objectPath(out_.path(), oldPack, ".pack");
    EXPECT_TRUE(fs::exists(old)) << "the list before still names it";
    const auto oldSize = static_cast<std::int64_t>(fs::file_size(old));
    // Nothing changed in the source, yet the run adds a list copy of its own and so moves the
    // window forward by one.
    Publish();
    EXPECT_TRUE(fs::exists(old)) << "the first list is still among the three kept";
    EXPECT_EQ(listCopies(out_.path()).size(), 3u);
    // The window now holds lists 2, 3 and 4. The first list was the last one to name the old pack,
    // so both leave in this run.
    const publish::Report fourth = Publish();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(fourth.objectsRemoved, 1);
    EXPECT_EQ(fourth.objectBytesRemoved, oldSize);
    EXPECT_EQ(fourth.listsRemoved, 1);
    EXPECT_EQ(listCopies(out_.path()).size(), 3u);
    EXPECT_EQ(objectFiles(out_.path()), namedBy(List())) << "the three kept lists name the same objects now";
}

// Runs the planning step alone, without files. Each stream has a size and perhaps its previous
// place, and a callback gives the size of a pack on disk, or nothing if it is missing. Of 400
// bytes, 300 live ones keep the pack and 299 do not. A missing pack is not counted as retired; one
// of 150 bytes whose streams should reach 200 keeps none of them and gives a warning. In the case
// with two packs, the first stays with 90 of 100 bytes live while the second goes with 20.
TEST(PackRule, KeepsAPackWhileThreeQuartersOfItLive) {
    const objects::Name a{1}, b{2};
    const auto at = [](const objects::Name& pack, std::int64_t offset) { return std::optional(publish::store::Placement{pack, offset}); };
    const struct {
        const char* what;
        std::vector<publish::store::SmallStream> streams;
        std::map<objects::Name, std::int64_t> sizes;  // on disk; a pack not here is missing
        std::vector<bool> kept;
        std::size_t retired;
        std::size_t warnings;
    } cases[] = {
        {"all of it live", {{100, at(a, 0)}, {300, at(a, 100)}}, {{a, 400}}, {true, true}, 0, 0},
        {"exactly three quarters live", {{300, at(a, 100)}, {50, std::nullopt}}, {{a, 400}}, {true, false}, 0, 0},
        {"a byte less", {{299, at(a, 101)}}, {{a, 400}}, {false}, 1, 0},
        {"its pack gone", {{100, at(a, 0)}}, {}, {false}, 0, 0},
        {"its pack cut short", {{100, at(a, 0)}, {100, at(a, 100)}}, {{a, 150}}, {false, false}, 0, 1},
        {"each pack on its own", {{90, at(a, 0)}, {10, at(b, 0)}, {10, at(b, 90)}}, {{a, 100}, {b, 100}}, {true, false, false}, 1, 0},
        {"new or changed", {{100, std::nullopt}}, {{a, 100}}, {false}, 0, 0},
    };
    for (const auto& c : cases) {
        const publish::store::PackPlan plan = publish::store::PlanPacks(c.streams, [&](const objects::Name& pack) {
            const auto found = c.sizes.find(pack);
            return found == c.sizes.end() ? std::nullopt : std::optional(found->second);
        });
        // The loop below reads kept by the index of the stream, so a plan of another length has to
        // end the test here.
        ASSERT_EQ(plan.kept.size(), c.streams.size()) << c.what;
        for (std::size_t i = 0; i < c.streams.size(); ++i) {
            EXPECT_EQ(plan.kept[i].has_value(), c.kept[i]) << c.what << ", stream " << i;
            if (plan.kept[i]) {
                // A kept stream must have exactly its old place, both pack and offset, or clients
                // would read other bytes.
                EXPECT_TRUE(*plan.kept[i] == *c.streams[i].before) << c.what << ", stream " << i;
            }
        }
        EXPECT_EQ(plan.retired.size(), c.retired) << c.what;
        EXPECT_EQ(plan.warnings.size(), c.warnings) << c.what;
    }
}

// --keep 2, the least: whatever the current list or the one before names is there after every
// run, and nothing that is not the publisher's is touched.
TEST_F(PublishObjects, KeepNeverRemovesWhatTheCurrentOrThePreviousListNames) {
    AddSmall(8);
    const auto keepTwo = [](publish::Options& o) { o.keep = 2; };
    // The lists and serials are indexed by release, with this first publication as number 0.
    std::vector<std::uint64_t> serials{Publish(keepTwo).serial};
    WriteFile(out_ / "objects" / "notes.txt", "the operator's");
    WriteFile(out_ / "objects" / "ab" / "readme.txt", "the operator's");
    // A well-formed pack name in its proper folder, so by its name it is the publisher's to
    // remove. The two text files above have no such name and must stay.
    const std::string stray = std::string(64, 'c') + ".pack";
    WriteFile(out_ / "objects" / "cc" / stray, "an object of no list");
    TempFolder outside("objects_outside");
    WriteFile(outside / "precious.bin", "not under OUT_DIR");
#ifndef _WIN32
    // Two links with names like objects. The first is a file link, 64 times the letter d, in the
    // folder that fits it. The second stands for a whole folder and leads to a file with a pack's
    // name, which would be deleted if the cleanup followed the link.
    const std::string linked = "dd" + std::string(62, 'd') + ".bz2";
    fs::create_directories(out_ / "objects" / "dd");
    fs::create_symlink(outside / "precious.bin", out_ / "objects" / "dd" / linked);
    WriteFile(outside / (std::string(64, 'e') + ".pack"), "an object-like name outside");
    fs::create_directory_symlink(outside.path(), out_ / "objects" / "ee");
#endif

    std::vector<std::string> lists{List()};
    for (unsigned release = 1; release <= 4; ++release) {
        SCOPED_TRACE(release);
        Write(SmallName(static_cast<int>(release)), RandomBytes(1100, 900 + release));
        // With a new updater in each release, every list names an object that no other list names,
        // so each step of the window has something to remove.
        Write("Launcher.exe", "MZ launcher " + RandomBytes(3000, 20 + release));  // a new object each time
        // Only files.xml still tells what the previous release named, and that release's objects
        // must survive all the same.
        if (release == 3) fs::remove_all(out_ / "lists");  // the list served before still counts
        const publish::Report report = Publish(keepTwo);
        serials.push_back(report.serial);
        lists.push_back(List());
        // Written after the run so that the fourth release, which tidies lists/ again, has to
        // leave it alone.
        if (release == 3) WriteFile(out_ / "lists" / "notes.txt", "the operator's");
        const std::set<std::string> present = objectFiles(out_.path());
        for (const std::string& kept : {lists[release], lists[release - 1]})
            for (const std::string& file : namedBy(kept)) EXPECT_EQ(present.count(file), 1u) << file;
        // The list two releases back has just left the window. What it alone named must be gone;
        // what it shares with one of the two kept lists must remain.
        if (release >= 2)
            for (const std::string& file : namedBy(lists[release - 2]))
                if (!namedBy(lists[release]).count(file) && !namedBy(lists[release - 1]).count(file)) {
                    EXPECT_EQ(present.count(file), 0u) << file << " is named by no kept list";
                }
        EXPECT_EQ(present.count("cc/" + stray), 0u) << "an object no list names";
        // The list before had its copy removed with lists/: only the new one has one.
        std::set<std::string> copies{std::to_string(serials[release]) + ".xml"};
        if (release != 3) copies.insert(std::to_string(serials[release - 1]) + ".xml");
        if (release >= 3) copies.insert("notes.txt");
        EXPECT_EQ(listCopies(out_.path()), copies);
    }
    EXPECT_EQ(ReadFile(out_ / "objects" / "notes.txt"), "the operator's");
    EXPECT_EQ(ReadFile(out_ / "objects" / "ab" / "readme.txt"), "the operator's");
    EXPECT_EQ(ReadFile(outside / "precious.bin"), "not under OUT_DIR");
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(out_ / "objects" / "dd" / linked)) << "a link is no object";
    EXPECT_TRUE(fs::is_symlink(out_ / "objects" / "ee"));
    EXPECT_TRUE(fs::exists(outside / (std::string(64, 'e') + ".pack"))) << "a link to a folder is not followed";
#endif
    EXPECT_EQ(ReadFile(out_ / "lists" / "notes.txt"), "the operator's");
}

TEST_F(PublishObjects, KeepBelowTwoIsRefused) {
    AddSmall(2);
    for (int keep : {1, 0, -3}) {
        publish::Options options = Options();
        options.keep = keep;
        EXPECT_THROW(publish::Publish(options), Exception) << keep;
        // The refusal has to come before anything is published, so no list may appear in the
        // output folder.
        EXPECT_FALSE(fs::exists(out_ / "files.xml")) << keep;
    }
    const std::string folders = "\"" + source_.path().string() + "\" \"" + out_.path().string() + "\" --quiet";
    // On the command line a value that is no number, or an empty one, is refused like a number
    // that is too low, with exit code 2 and a message that names the option.
    for (const char* keep : {"1", "0", "x", ""}) {
        std::string output;
        EXPECT_EQ(runPublish(folders + " --keep \"" + keep + "\"", &output), 2) << keep << "\n" << output;
        EXPECT_NE(output.find("--keep"), std::string::npos) << output;
    }
    EXPECT_FALSE(fs::exists(out_ / "files.xml"));
    std::string output;
    // The same folders with the least value allowed succeed, which shows that the failures above
    // came from the option alone.
    EXPECT_EQ(runPublish(folders + " --keep 2", &output), 0) << output;
}

// The path-named layout of --no-objects is what a publication with objects writes beside them,
// byte for byte once the attributes are taken out of the list.
TEST_F(PublishObjects, NoObjectsWritesThePathNamedLayoutAlone) {
    AddSmall(12);
    TempFolder plain("objects_plain");
    // The serial and the time are part of what a run writes; left to themselves they would make
    // the two lists differ for reasons that have nothing to do with objects.
    const auto same = [](publish::Options& o) {
        o.serial = 500;
        o.timestamp = 1750000000.0;
    };
    Publish(same);
    const publish::Report report = Publish([&](publish::Options& o) {
        same(o);
        o.out = plain.path();
        o.objects = false;
    });
    EXPECT_FALSE(fs::exists(plain / "objects"));
    EXPECT_FALSE(fs::exists(plain / "lists"));
    EXPECT_EQ(report.storage.folder, report.storage.withoutObjects);
    EXPECT_EQ(report.objectBytesWritten, 0);

    pugi::xml_document document;
    const std::string withObjects = List();
    // By default pugixml drops the XML declaration while parsing. Keeping it lets the saved text
    // start with the original one, as the comparison byte by byte needs.
    ASSERT_TRUE(document.load_buffer(withObjects.data(), withObjects.size(), pugi::parse_default | pugi::parse_declaration));
    // Removing an attribute that an entry does not have does nothing, so all three names can be
    // tried on each entry.
    for (pugi::xml_node node : document.document_element().children())
        for (const char* attribute : {"object", "pack", "offset"}) node.remove_attribute(attribute);
    std::ostringstream stripped;
    document.save(stripped, "  ", pugi::format_default, pugi::encoding_utf8);
    const std::string list = ReadFile(plain / "files.xml");
    EXPECT_EQ(stripped.str(), list);
    EXPECT_EQ(list.find("pack="), std::string::npos);
    EXPECT_EQ(list.find("object="), std::string::npos);
    for (const auto& item : fs::recursive_directory_iterator(plain.path())) {
        // The list is the one file that differs between the two folders, and it was compared
        // above.
        if (!item.is_regular_file() || item.path().filename() == "files.xml") continue;
        const fs::path relative = item.path().lexically_relative(plain.path());
        EXPECT_TRUE(ReadFile(item.path()) == ReadFile(out_ / relative)) << relative;
    }
}

// A copy of a published folder with one fault, and what --verify says of it.
TEST_F(PublishObjects, VerifyFindsMissingAndDamagedObjects) {
    AddSmall(10);
    Publish();
    auto entries = readList(List());
    // A copy and not a reference, because entries is filled again after the second release while
    // the cases still use this one.
    const Listed small = entries.at("data\\f003.bin");
    const std::string pack = "objects/" + small.pack.substr(0, 2) + "/" + small.pack + ".pack";
    const std::string self = "objects/" + entries.at("Launcher.exe").object.substr(0, 2) + "/" + entries.at("Launcher.exe").object + ".bz2";

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::vector<std::string> problems;  // the start of each, sorted
    };
    // Each case damages a copy of its own, so faults do not add up. A damaged object is reported
    // as a problem, but the folder is not refused as it is for a bad signature.
    const auto verifyEach = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const publish::VerifyReport report = verifyDamagedCopy(out_.path(), c.damage);
            expectProblems(report, c.problems, c.what);
            EXPECT_FALSE(report.refused) << c.what;
        }
    };
    verifyEach({
        {"a sound folder", [](const fs::path&) {}, {}},
        {"a pack missing", [&](const fs::path& f) { fs::remove(f / pack); }, {pack + ": missing (10 entries lie in it)"}},
        {"a pack cut", [&](const fs::path& f) { fs::resize_file(f / pack, fs::file_size(f / pack) - 1); },
         {"data\\f009.bin: its stream runs past the end of " + pack, pack + ": not the bytes of its name"}},
        {"a byte of a pack changed", [&](const fs::path& f) {
             std::string bytes = ReadFile(f / pack);
             // Flips one bit in the middle of the stream of f003, at its offset plus half its
             // size. The neighbours in the pack stay whole, so only this entry and the pack's own
             // digest are reported.
             bytes[static_cast<std::size_t>(small.offset + small.size / 2)] ^= 0x10;
             WriteFile(f / pack, bytes);
         }, {"data\\f003.bin: its stream in " + pack, pack + ": not the bytes of its name"}},
        {"an object of other bytes that unpack the same", [&](const fs::path& f) {
             // Blocks of 800k hold the small stream as well: the same content, other bytes.
             std::string bytes = ReadFile(f / self);
             // The fourth byte of a bzip2 stream is the digit of its block size, so the header
             // changes from "BZh9" to "BZh8" and the data after it stays as it was.
             bytes[3] = '8';
             WriteFile(f / self, bytes);
         }, {"Launcher.exe: its object " + self + " is not the bytes of its name"}},
        {"an object damaged", [&](const fs::path& f) {
             std::string bytes = ReadFile(f / self);
             bytes[bytes.size() / 2] ^= 0x55;
             WriteFile(f / self, bytes);
         }, {"Launcher.exe: its object " + self}},
    });

    // Every verification unpacks every stream, and a large file's takes a while: it joins in a
    // second release, for the cases of its own; the small files keep their pack.
    AddLarge();
    Publish();
    entries = readList(List());
    // The pack's path was built from the first release and is used again at the end of the test,
    // so it must still be the current one.
    ASSERT_EQ(entries.at("data\\f003.bin").pack, small.pack);
    const Listed large = entries.at("big\\large.pak");
    const std::string object = "objects/" + large.object.substr(0, 2) + "/" + large.object + ".bz2";
    const std::string index = "objects/" + large.indexSha256.substr(0, 2) + "/" + large.indexSha256 + ".idx";
    verifyEach({
        {"a sound folder with a large file", [](const fs::path&) {}, {}},
        {"the object of the large file missing", [&](const fs::path& f) { fs::remove(f / object); },
         {"big\\large.pak: its object " + object + " is missing"}},
        {"its chunk index object missing", [&](const fs::path& f) { fs::remove(f / index); },
         {"big\\large.pak: its chunk index object " + index + " is missing"}},
    });

    // The command line ends with 1 on such a folder, as on any stream that is not as listed.
    fs::remove(out_ / pack);
    std::string output;
    // Exit code 1 stands for problems found in the folder, in contrast to the 2 that a bad option
    // gives.
    EXPECT_EQ(runPublish("--verify \"" + out_.path().string() + "\" --quiet", &output), 1) << output;
    EXPECT_NE(output.find(pack + ": missing"), std::string::npos) << output;
}

// The signature covers the attributes: a list that moves a stream is not the publisher's.
TEST_F(PublishObjects, ASignedListSignsItsObjectAttributes) {
    AddSmall(5);
    TempFolder keys("objects_keys");
    const std::string publicKey = publish::NewKey(keys / "publisher.pem");
    Publish([&](publish::Options& o) { o.signKey = keys / "publisher.pem"; });
    const std::string list = List();
    // Without a pack attribute in the signed text, the change below would prove nothing about
    // objects.
    ASSERT_NE(list.find(" pack=\""), std::string::npos);
    publish::VerifyOptions verify;
    verify.folder = out_.path();
    verify.publicKeys = publicKey;
    EXPECT_TRUE(publish::Verify(verify).problems.empty());

    const std::size_t offset = list.find(" offset=\"0\"");
    ASSERT_NE(offset, std::string::npos);
    std::string moved = list;
    // The text replaced is 11 characters long, and so is the new one: the list stays well formed
    // and differs in a single digit. The signature file beside it is not touched.
    moved.replace(offset, 11, " offset=\"1\"");
    WriteFile(out_ / "files.xml", moved);
    const publish::VerifyReport report = publish::Verify(verify);
    EXPECT_TRUE(report.refused);
    ASSERT_FALSE(report.problems.empty());
    EXPECT_TRUE(std::any_of(report.problems.begin(), report.problems.end(),
                            [](const std::string& p) { return p.starts_with("files.xml.sig: not the publisher's signature"); }))
        << ::testing::PrintToString(report.problems);
}

// An object whose size is not its name's is damaged: the next publication writes it again and
// says so; a sound one is never written again.
TEST_F(PublishObjects, ADamagedObjectIsReplacedAndTold) {
    AddSmall(3);
    Publish();
    const std::string name = readList(List()).at("Launcher.exe").object;
    const fs::path object = objectPath(out_.path(), name, ".bz2");
    // The object is a hard link of Launcher.exe.bz2. Writing into it in place would change that
    // file as well, so the name is removed first and a separate short file takes it.
    fs::remove(object);
    WriteFile(object, "BZh9 cut");
    const publish::Report report = Publish();
    ASSERT_EQ(report.warnings.size(), 1u) << ::testing::PrintToString(report.warnings);
    EXPECT_NE(report.warnings[0].find(name), std::string::npos) << report.warnings[0];
    EXPECT_EQ(Sha256Hex(ReadFile(object)), name);
    // Equal bytes would not be enough here: the repaired object must again be the same file as the
    // path-named stream.
    EXPECT_TRUE(fs::equivalent(object, out_ / "Launcher.exe.bz2"));

    const std::set<std::string> before = objectFiles(out_.path());
    const publish::Report again = Publish();
    EXPECT_TRUE(again.warnings.empty()) << ::testing::PrintToString(again.warnings);
    EXPECT_EQ(again.objectBytesWritten, 0) << "nothing changed, nothing written";
    EXPECT_EQ(again.packsWritten, 0);
    EXPECT_EQ(objectFiles(out_.path()), before);
}

TEST_F(PublishObjects, TheCommandLineTellsTheStorageAndDocumentsTheOptions) {
    AddSmall(6);
    const std::string folders = "\"" + source_.path().string() + "\" \"" + out_.path().string() + "\" --self Launcher.exe --quiet";
    std::string output;
    ASSERT_EQ(runPublish(folders, &output), 0) << output;
    const std::size_t at = output.find("\nstorage: ");
    ASSERT_NE(at, std::string::npos) << output;
    double size = 0, ratio = 0;
    char unit[3] = {};
    // The text must start at a new line and yield all three values. The width of 2 keeps the unit
    // and its terminating zero within the three characters of the array.
    EXPECT_EQ(std::sscanf(output.c_str() + at, "\nstorage: %lf %2s (%lfx the path-named files alone)", &size, unit, &ratio), 3) << output;
    EXPECT_GT(size, 0.0);
    EXPECT_TRUE(std::string(unit) == "kB" || std::string(unit) == "MB") << unit;
    // With objects the small streams are stored twice, in their own files and in packs, so the
    // ratio has to be above one. Without objects it is exactly 1.00, as checked below.
    EXPECT_GT(ratio, 1.0);
    EXPECT_TRUE(fs::exists(out_ / "objects"));

    TempFolder plain("objects_plain_cli");
    output.clear();
    ASSERT_EQ(runPublish("\"" + source_.path().string() + "\" \"" + plain.path().string() + "\" --no-objects --quiet", &output), 0) << output;
    EXPECT_NE(output.find("(1.00x the path-named files alone)"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(plain / "objects"));

    output.clear();
    ASSERT_EQ(runPublish("--help", &output), 0);
    for (const char* option : {"--keep N", "--no-objects", "objects/", "lists/"}) EXPECT_NE(output.find(option), std::string::npos) << option;
}

} // namespace
