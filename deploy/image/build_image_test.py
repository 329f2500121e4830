# SPDX-License-Identifier: Apache-2.0
"""The parts of build-image that decide the image's bytes, on a small tree
made here: which paths a file brings along (links, parents), and that the
layer and the image depend on nothing but the files' contents, modes and
links (not time stamps, owners or the order in which the tree was made).
The whole build, with mmdebstrap and podman, is image-check's."""

import importlib.machinery
import importlib.util
import io
import json
import os
import shutil
import tarfile
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load_build_image():
    loader = importlib.machinery.SourceFileLoader("build_image", os.path.join(HERE, "build-image"))
    loader_spec = importlib.util.spec_from_loader("build_image", loader)
    module = importlib.util.module_from_spec(loader_spec)
    loader.exec_module(module)
    return module


build_image = load_build_image()

EPOCH = 1766275200

# A usr-merged tree in miniature: (path, kind, content or link target, mode).
# The loader's link is absolute, as Debian's is: it must be followed inside
# the tree, not on the host.
TREE = [
    ("usr/lib/x86_64-linux-gnu", "dir", None, 0o755),
    ("usr/lib64", "dir", None, 0o755),
    ("usr/bin", "dir", None, 0o755),
    ("lib", "link", "usr/lib", None),
    ("lib64", "link", "usr/lib64", None),
    ("usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "file", b"loader", 0o755),
    ("usr/lib64/ld-linux-x86-64.so.2", "link", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", None),
    ("usr/lib/x86_64-linux-gnu/libfeed.so.4.8.0", "file", b"library", 0o644),
    ("usr/lib/x86_64-linux-gnu/libfeed.so.4", "link", "libfeed.so.4.8.0", None),
    ("usr/bin/dbupdate", "file", b"job", 0o755),
    ("usr/share/zoneinfo/Etc", "dir", None, 0o755),
    ("usr/share/zoneinfo/Etc/UTC", "file", b"TZif", 0o644),
    ("usr/share/zoneinfo/UTC", "hardlink", "usr/share/zoneinfo/Etc/UTC", None),
    ("usr/share/zoneinfo/posix", "link", ".", None),
    ("usr/share/doc/libfeed4/copyright", "file", b"licence", 0o644),
]


def make_tree(root, entries, stamp, owner=None):
    for path, kind, value, mode in entries:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if kind == "dir":
            os.makedirs(full, exist_ok=True)
        elif kind == "link":
            os.symlink(value, full)
        elif kind == "hardlink":
            os.link(os.path.join(root, value), full)
        else:
            with open(full, "wb") as f:
                f.write(value)
        if mode is not None:
            os.chmod(full, mode)
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(directory, name)
            os.utime(full, (stamp, stamp), follow_symlinks=False)
            if owner is not None:
                os.lchown(full, owner, owner)


def select(root):
    selection = build_image.Selection(root)
    selection.add("/usr/bin/dbupdate")
    selection.add("/lib/x86_64-linux-gnu/libfeed.so.4")
    selection.add("/lib64/ld-linux-x86-64.so.2")
    selection.add_tree("/usr/share/zoneinfo")
    return selection


def members(layer: bytes) -> dict:
    with tarfile.open(fileobj=io.BytesIO(layer)) as archive:
        return {m.name: m for m in archive.getmembers()}


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="build-image-test-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def tree(self, name, entries=TREE, stamp=EPOCH - 1000, owner=None):
        root = os.path.join(self.scratch, name)
        os.makedirs(root)
        make_tree(root, entries, stamp, owner)
        return root


class SelectionTest(Scratch):
    def test_a_file_brings_every_link_on_its_way_and_its_directories(self):
        root = self.tree("tree")
        met = set()
        real = build_image.resolve(root, "/lib64/ld-linux-x86-64.so.2", met)
        self.assertEqual(real, "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2")
        self.assertEqual(met, {"/lib64", "/usr/lib64/ld-linux-x86-64.so.2", "/lib"})

        paths = select(root).paths
        for wanted in ["/lib", "/lib64", "/usr", "/usr/lib", "/usr/lib64", "/usr/lib/x86_64-linux-gnu",
                       "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", "/usr/lib64/ld-linux-x86-64.so.2",
                       "/usr/lib/x86_64-linux-gnu/libfeed.so.4", "/usr/lib/x86_64-linux-gnu/libfeed.so.4.8.0",
                       "/usr/bin", "/usr/bin/dbupdate", "/usr/share/zoneinfo/posix", "/usr/share/zoneinfo/UTC"]:
            self.assertIn(wanted, paths)
        self.assertNotIn("/usr/share/doc/libfeed4/copyright", paths)

    def test_a_missing_file_or_a_link_loop_is_an_error(self):
        root = self.tree("tree", TREE + [("usr/lib/loop", "link", "/usr/lib/loop", None)])
        for path in ["/usr/bin/missing", "/lib/loop/x", "/usr/bin/dbupdate/below-a-file"]:
            with self.subTest(path=path), self.assertRaises(build_image.BuildError):
                build_image.Selection(root).add(path)


class LayerTest(Scratch):
    def layer(self, root):
        return build_image.layer_bytes(select(root), None, [], EPOCH)

    def test_the_same_files_give_the_same_bytes(self):
        first = self.layer(self.tree("first"))
        # Made in the opposite order (so directories list their entries
        # differently), at another time, and owned by someone else where
        # this runs as root.
        owner = 4321 if os.geteuid() == 0 else None
        second = self.layer(self.tree("second", list(reversed(TREE[:5])) + TREE[5:], stamp=EPOCH + 999,
                                      owner=owner))
        self.assertEqual(first, second)

    def test_entries_are_roots_at_the_epoch_with_their_own_modes(self):
        entries = members(self.layer(self.tree("tree")))
        names = list(entries)
        self.assertEqual(names, sorted(names))
        for member in entries.values():
            self.assertEqual((member.uid, member.gid, member.uname, member.gname, member.mtime),
                             (0, 0, "", "", EPOCH), member.name)
        cases = [
            ("usr/bin/dbupdate", tarfile.REGTYPE, 0o755, ""),
            ("usr/lib/x86_64-linux-gnu/libfeed.so.4.8.0", tarfile.REGTYPE, 0o644, ""),
            ("usr/lib/x86_64-linux-gnu/libfeed.so.4", tarfile.SYMTYPE, None, "libfeed.so.4.8.0"),
            ("usr/lib64/ld-linux-x86-64.so.2", tarfile.SYMTYPE, None,
             "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"),
            ("lib", tarfile.SYMTYPE, None, "usr/lib"),
            # The second name of a file is a hard link to the first in order.
            ("usr/share/zoneinfo/Etc/UTC", tarfile.REGTYPE, 0o644, ""),
            ("usr/share/zoneinfo/UTC", tarfile.LNKTYPE, None, "usr/share/zoneinfo/Etc/UTC"),
            ("usr/share/zoneinfo/posix", tarfile.SYMTYPE, None, "."),
            # Written by build-image, not taken from the tree.
            ("etc/passwd", tarfile.REGTYPE, 0o644, ""),
            ("etc/dbupdate", tarfile.DIRTYPE, 0o755, ""),
            ("etc/localtime", tarfile.SYMTYPE, None, "/usr/share/zoneinfo/Etc/UTC"),
            ("usr/lib/ssl/cert.pem", tarfile.SYMTYPE, None, "/etc/ssl/certs/ca-certificates.crt"),
        ]
        for name, kind, mode, target in cases:
            with self.subTest(name=name):
                member = entries[name]
                self.assertEqual(member.type, kind)
                if mode is not None:
                    self.assertEqual(member.mode, mode)
                self.assertEqual(member.linkname, target)
        with tarfile.open(fileobj=io.BytesIO(self.layer(self.tree("again")))) as archive:
            passwd = archive.extractfile("etc/passwd").read().decode()
        self.assertIn("dbupdate:x:65532:65532:", passwd)


class ImageTest(unittest.TestCase):
    PACKAGE = types.SimpleNamespace(path="/pool/dbupdate_1.2.0-1_amd64.deb", version="1.2.0-1",
                                    architecture="amd64", summary="rebuild a table", tag="1.2.0-1")

    def test_config_and_manifest_name_the_layer_and_carry_the_labels(self):
        layer = b"a layer"
        blobs, config, manifest = build_image.image_blobs(layer, self.PACKAGE, "https://example.org/x", EPOCH)
        again = build_image.image_blobs(layer, self.PACKAGE, "https://example.org/x", EPOCH)
        self.assertEqual((blobs, config, manifest), again)
        config_value, manifest_value = json.loads(config), json.loads(manifest)
        self.assertEqual(config_value["rootfs"]["diff_ids"], [build_image.digest(layer)])
        self.assertEqual(manifest_value["config"],
                         {"mediaType": "application/vnd.oci.image.config.v1+json",
                          "digest": build_image.digest(config), "size": len(config)})
        self.assertEqual(set(blobs), {build_image.digest(b) for b in blobs.values()})
        self.assertIn(manifest_value["layers"][0]["digest"], blobs)
        labels = config_value["config"]["Labels"]
        self.assertEqual(labels, manifest_value["annotations"])
        self.assertEqual({k: labels[k] for k in ["org.opencontainers.image.version",
                                                 "org.opencontainers.image.licenses",
                                                 "org.opencontainers.image.created",
                                                 "org.opencontainers.image.source"]},
                         {"org.opencontainers.image.version": "1.2.0-1",
                          "org.opencontainers.image.licenses": "Apache-2.0",
                          "org.opencontainers.image.created": "2025-12-21T00:00:00Z",
                          "org.opencontainers.image.source": "https://example.org/x"})
        self.assertEqual(config_value["created"], "2025-12-21T00:00:00Z")
        self.assertEqual((config_value["config"]["User"], config_value["config"]["WorkingDir"]),
                         ("65532:65532", "/etc/dbupdate"))


if __name__ == "__main__":
    unittest.main()
