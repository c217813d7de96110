// Migration of legacy ".kavri.d" containers into store entries, over real files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/derived_upkeep/derived_upkeep.h"
#include "kavri/documents/image_augment/derived_md.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::derived_upkeep {
namespace {

namespace fs = std::filesystem;
namespace cc = conversion_cache;
namespace sc = image_augment::sidecar;
namespace dm = image_augment::derived_md;
using test_support::read_all;
using test_support::write_file;

// Both the legacy container and the store entry keep the images in a directory of this name. The
// tests reuse it on both sides to show that a generation is carried over under its own name.
const std::string GEN = "g-0123456789abcdef01234567";

// Asks for the status of the name itself without following a link, so a dangling link still counts
// as present. An absence check through it means that nothing at all is left there.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

class MigrateTest : public test_support::TempHomeTest {
 protected:
  MigrateTest() : TempHomeTest("kavri-migrate") {}
  // The base class must run first because root_ is built from tmp_. A fatal assertion in the base
  // returns only from the base, so the failure has to be tested here before a store is set up on a
  // path that was never made.
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/p";
    store_ = Store(root_, test_support::make_trusted_store(root_));
  }
  std::string s(const std::string& rel) const { return root_ + "/" + rel; }
  // Dereferences the captured fingerprint without a check, so the file must already be on disk
  // when this is called.
  cc::SourceFingerprint fp(const std::string& rel) const { return *cc::SourceFingerprint::capture(s(rel)); }

  // The legacy generation of docs/<name> as an older version left it, recording
  // the source's live fingerprint.
  std::string legacy_document(const std::string& name, const std::string& body) {
    // The source has to be written before the fingerprint is taken below. Writing or replacing it
    // again after this helper returns is how a test makes the recorded generation untrusted.
    write_file(s("docs/" + name), "pdf bytes");
    const std::string container = s("docs/.kavri.d/");
    write_file(container + name + ".kavri.md", body);
    write_file(container + name + ".kavri.images/" + GEN + "/fig 1.png", "png");
    cc::CacheMeta meta = fp("docs/" + name).stamped(cc::CacheMeta{});
    meta.cache_version = cc::LEGACY_CACHE_META_VERSION;
    // The digest covers the body exactly as passed in. A caller whose body contains a carriage
    // return has to record the digest of the LF form itself afterwards.
    meta.body_sha256 = cc::detail::body_digest(body);
    meta.source_sha256 = *cc::source_sha256(s("docs/" + name));
    meta.image_generation = GEN;
    meta.augmentation_contract = "abcdef012345";
    // The hash is taken over the body after its links into this container's image generation are
    // normalised. The prefix handed over for a.pdf is ".kavri.d/a.pdf.kavri.images/" followed by
    // the generation name and a slash.
    meta.augmentation_refs_hash =
        dm::document_refs_hash(dm::normalize_generation_image_urls(body, ".kavri.d/" + name + ".kavri.images/" + GEN + "/"));
    write_file(container + name + ".kavri.meta.json", cc::detail::meta_payload(meta));
    return container;
  }

  // Stamps the live fingerprint of the file, so the file must exist and must stay untouched
  // afterwards if the sidecar is to count as trusted. The name recorded is the last path component
  // only, "b.md" for "notes/b.md".
  sc::VisionSidecar sidecar_for(const std::string& rel, std::vector<sc::SidecarBlock> blocks) const {
    sc::VisionSidecar sidecar = fp(rel).stamped(sc::VisionSidecar{});
    sidecar.md_name = fs::path(rel).filename().string();
    sidecar.blocks = std::move(blocks);
    return sidecar;
  }
  static sc::SidecarBlock block(std::int64_t line, const std::string& image, bool edited, const std::string& text) {
    sc::SidecarBlock b;
    b.line = line;
    b.image = image;
    b.user_edited = edited;
    b.description = text;
    return b;
  }

  std::string root_;
  Store store_;
};

TEST_F(MigrateTest, TrustedDocumentGenerationMovesIntoItsEntryWithCurrentAugmentation) {
  // The blank line before "end" is written as CR LF, the only difference from lf_body. It lets the
  // test see that the migrated text comes out with plain line feeds.
  const std::string body = "# Report\n\n![fig](.kavri.d/a b.pdf.kavri.images/" + GEN + "/fig 1.png)\n\r\nend\n";
  const std::string container = legacy_document("a b.pdf", body);
  const std::string lf_body = "# Report\n\n![fig](.kavri.d/a b.pdf.kavri.images/" + GEN + "/fig 1.png)\n\nend\n";
  // The recorded digest is of the LF form, as published text is read.
  {
    // legacy_document digested the raw body with its carriage return, so the record is read back,
    // corrected and written again before the migration runs.
    cc::CacheMeta meta = *cc::detail::read_meta_file(container + "a b.pdf.kavri.meta.json");
    meta.body_sha256 = cc::detail::body_digest(lf_body);
    write_file(container + "a b.pdf.kavri.meta.json", cc::detail::meta_payload(meta));
  }
  ASSERT_TRUE(has_legacy_container_artifacts(s("docs/a b.pdf")));
  const cc::Entry entry{s("docs/a b.pdf"), store_};
  struct stat legacy_st {};
  // The inode is noted before the migration, since the legacy path is gone once it succeeds.
  ASSERT_EQ(::stat((container + "a b.pdf.kavri.images/" + GEN + "/fig 1.png").c_str(), &legacy_st), 0);

  EXPECT_EQ(migrate_legacy(entry, fp("docs/a b.pdf")), "migrated");
  const std::string text = read_all(entry.text());
  // Two things change in the link: the container prefix becomes a path relative to the entry, and
  // the space in "fig 1.png" becomes %20.
  EXPECT_EQ(text, "# Report\n\n![fig](images/" + GEN + "/fig%201.png)\n\nend\n");
  struct stat moved_st {};
  ASSERT_EQ(::stat((entry.images() + "/" + GEN + "/fig 1.png").c_str(), &moved_st), 0);
  EXPECT_EQ(moved_st.st_ino, legacy_st.st_ino);  // hard-linked, no image data copied
  const std::optional<cc::CacheMeta> meta = cc::detail::read_meta_file(entry.meta());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->cache_version, cc::CACHE_META_VERSION);
  // The links were rewritten on the way, so the digest and the refs hash have to describe the new
  // text rather than repeat the legacy values.
  EXPECT_EQ(meta->body_sha256, cc::detail::body_digest(text));
  EXPECT_EQ(meta->augmentation_refs_hash, dm::document_refs_hash(text));
  EXPECT_TRUE(cc::meta_vouched(entry, *meta));
  EXPECT_TRUE(cc::is_cache_fresh(entry.source, &entry));
  EXPECT_FALSE(exists(s("docs/.kavri.d")));  // every legacy form went, and the emptied container
  // A second run finds no legacy artifacts and reports "none", so repeating the migration does no
  // harm.
  EXPECT_EQ(migrate_legacy(entry, fp("docs/a b.pdf")), "none");
}

TEST_F(MigrateTest, CopiedOrForeignContainersAreNeverCarriedOver) {
  legacy_document("a.pdf", "text\n");
  // A copy keeps the bytes but not the inode: no content-hash fallback for legacy text.
  fs::copy_file(s("docs/a.pdf"), s("docs/a.tmp"));
  // Copy and original exist side by side until this rename, which guarantees the copy a different
  // inode. Copying over the original in place would have kept the old one.
  fs::rename(s("docs/a.tmp"), s("docs/a.pdf"));
  const cc::Entry entry{s("docs/a.pdf"), store_};
  EXPECT_EQ(migrate_legacy(entry, fp("docs/a.pdf")), "discarded");
  EXPECT_FALSE(exists(entry.dir()));
  EXPECT_FALSE(exists(s("docs/.kavri.d")));

  // A container that is a link (a clone pointing at another project's) is absent.
  write_file(tmp_ + "/other/.kavri.d/b.pdf.kavri.md", "theirs");
  write_file(s("docs/b.pdf"), "pdf");
  // This needs the first half to have removed the real container, because creating a link over an
  // existing name throws.
  fs::create_symlink(tmp_ + "/other/.kavri.d", s("docs/.kavri.d"));
  const cc::Entry linked{s("docs/b.pdf"), store_};
  EXPECT_FALSE(has_legacy_container_artifacts(linked.source));
  EXPECT_EQ(migrate_legacy(linked, fp("docs/b.pdf")), "none");
  EXPECT_EQ(read_all(tmp_ + "/other/.kavri.d/b.pdf.kavri.md"), "theirs");
}

TEST_F(MigrateTest, VisionSidecarsAreCopiedMergedOrSetAside) {
  // Trusted and no entry yet: a byte-for-byte copy.
  write_file(s("notes/a.md"), "# a\n![](a.png)\n");
  const std::string legacy_a = s("notes/.kavri.d/a.md.kavri.vision.md");
  write_file(legacy_a, sc::serialize_sidecar(sidecar_for("notes/a.md", {block(2, "a.png", true, "mine")})));
  // The bytes are kept before migrating because the legacy file disappears, and serializing the
  // record again would produce another magic value.
  const std::string bytes = read_all(legacy_a);
  const cc::Entry a{s("notes/a.md"), store_};
  EXPECT_EQ(migrate_legacy(a, fp("notes/a.md")), "migrated");
  EXPECT_EQ(read_all(a.vision()), bytes);
  EXPECT_FALSE(exists(legacy_a));

  // Trusted with an entry sidecar: hand edits merge in; the entry's own edits stay.
  write_file(s("notes/b.md"), "# b\n");
  const cc::Entry b{s("notes/b.md"), store_};
  sc::VisionSidecar current = sidecar_for("notes/b.md", {block(3, "a.png", false, "model a"),
                                                         block(9, "b.png", true, "entry edit b")});
  write_file(b.vision(), sc::serialize_sidecar(current));
  write_file(s("notes/.kavri.d/b.md.kavri.vision.md"),
             sc::serialize_sidecar(sidecar_for("notes/b.md", {block(3, "a.png", true, "legacy edit a"),
                                                              block(9, "b.png", true, "legacy edit b"),
                                                              block(12, "c.png", true, "legacy edit c"),
                                                              block(20, "d.png", false, "legacy model d")})));
  EXPECT_EQ(migrate_legacy(b, fp("notes/b.md")), "migrated");
  std::vector<std::string> texts;
  const std::optional<sc::VisionSidecar> merged = sc::read_sidecar(b.vision());
  ASSERT_TRUE(merged);
  for (const sc::SidecarBlock& x : merged->blocks) texts.push_back(x.description);
  EXPECT_EQ(texts, (std::vector<std::string>{"legacy edit a", "entry edit b", "legacy edit b", "legacy edit c"}));

  // Untrusted (the file changed since) with a hand edit: kept in lost+found, never served.
  write_file(s("notes/c.md"), "# c\n");
  write_file(s("notes/.kavri.d/c.md.kavri.vision.md"),
             sc::serialize_sidecar(sidecar_for("notes/c.md", {block(1, "c.png", true, "edit")})));
  // The longer text no longer matches the size recorded in the sidecar just written, which makes
  // that sidecar untrusted.
  write_file(s("notes/c.md"), "# c, edited later\n");
  const cc::Entry c{s("notes/c.md"), store_};
  EXPECT_EQ(migrate_legacy(c, fp("notes/c.md")), "quarantined");
  EXPECT_FALSE(exists(c.vision()));
  bool kept = false;
  // The search is recursive because only the file name is checked, not where below lost+found it
  // was put.
  for (const auto& item : fs::recursive_directory_iterator(store_.state_dir() + "/lost+found"))
    kept = kept || item.path().filename() == "c.md.kavri.vision.md";
  EXPECT_TRUE(kept);
  EXPECT_FALSE(exists(s("notes/.kavri.d")));
}

TEST(DerivedMdRefs, LegacyReferencesBecomeEntryReferences) {
  // With an empty generation name there is nothing to rewrite, and both body and hash come back as
  // given.
  EXPECT_EQ(dm::legacy_refs_to_entry_refs("body", "a.pdf", "", "h"), (std::pair<std::string, std::string>{"body", "h"}));
  // The link spells the document name with %20 while the name passed in has a plain space, so the
  // match must allow for the encoded form.
  const std::string encoded = "![x](.kavri.d/a%20b.pdf.kavri.images/" + GEN + "/p.png)\n";
  const auto [body, hash] = dm::legacy_refs_to_entry_refs(encoded, "a b.pdf", GEN, "stale");
  EXPECT_EQ(body, "![x](images/" + GEN + "/p.png)\n");
  EXPECT_EQ(hash, "stale");  // it described other references already
  // The refs hash counts the document's own references, not quoted ones.
  EXPECT_EQ(dm::document_refs_hash("![a](x.png)\n> ![b](y.png)\n"), dm::document_refs_hash("![a](x.png)\n"));
  // Repeating a reference changes the hash, so it is computed over the occurrences and not over a
  // set of distinct targets.
  EXPECT_NE(dm::document_refs_hash("![a](x.png)\n![a](x.png)\n"), dm::document_refs_hash("![a](x.png)\n"));
}

}  // namespace
}  // namespace kavri::derived_upkeep
