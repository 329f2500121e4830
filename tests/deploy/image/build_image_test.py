# SPDX-License-Identifier: Apache-2.0
"""The parts of build-image that decide the image's files, on a small tree
made here: which paths a file brings along (links, parents), and that the
tree handed to buildah depends on nothing but the files' contents, modes
and links (not the order in which the builder tree was made; buildah sets
owners and time stamps). The whole build, with mmdebstrap, buildah and
podman, is image-check's."""

import importlib.machinery
import importlib.util
import os
import shutil
import stat
import tempfile
import types
import unittest

BUILD_IMAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "deploy", "image", "build-image")


def load_build_image():
    loader = importlib.machinery.SourceFileLoader("build_image", BUILD_IMAGE)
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


def listing(root) -> list:
    """The staged tree as buildah copies it: path, type, mode, contents or
    link target, and which names share a file."""
    entries, names = [], {}
    for directory, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            full = os.path.join(directory, name)
            st = os.lstat(full)
            path = os.path.relpath(full, root)
            if stat.S_ISLNK(st.st_mode):
                entries.append((path, "link", os.readlink(full)))
            elif stat.S_ISDIR(st.st_mode):
                entries.append((path, "dir", stat.S_IMODE(st.st_mode)))
            else:
                with open(full, "rb") as f:
                    data = f.read()
                names.setdefault((st.st_dev, st.st_ino), []).append(path)
                entries.append((path, "file", stat.S_IMODE(st.st_mode), data, (st.st_dev, st.st_ino)))
    # A file's inode number as the first of its names in order.
    return sorted(entry[:4] + (min(names[entry[4]]),) if entry[1] == "file" else entry for entry in entries)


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


class StageTest(Scratch):
    def staged(self, root):
        target = os.path.join(self.scratch, "staged-" + os.path.basename(root))
        os.mkdir(target)
        build_image.stage(select(root), None, [], target)
        return listing(target)

    def test_the_same_files_give_the_same_tree(self):
        first = self.staged(self.tree("first"))
        # Made in the opposite order (so directories list their entries
        # differently) and at another time.
        second = self.staged(self.tree("second", list(reversed(TREE[:5])) + TREE[5:], stamp=EPOCH + 999))
        self.assertEqual(first, second)

    def test_entries_keep_their_modes_and_links(self):
        entries = {entry[0]: entry[1:] for entry in self.staged(self.tree("tree"))}
        cases = [
            ("usr/bin/dbupdate", ("file", 0o755, b"job", "usr/bin/dbupdate")),
            ("usr/lib/x86_64-linux-gnu/libfeed.so.4.8.0",
             ("file", 0o644, b"library", "usr/lib/x86_64-linux-gnu/libfeed.so.4.8.0")),
            ("usr/lib/x86_64-linux-gnu/libfeed.so.4", ("link", "libfeed.so.4.8.0")),
            ("usr/lib64/ld-linux-x86-64.so.2", ("link", "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2")),
            ("lib", ("link", "usr/lib")),
            # The second name of a file shares the first's file.
            ("usr/share/zoneinfo/Etc/UTC", ("file", 0o644, b"TZif", "usr/share/zoneinfo/Etc/UTC")),
            ("usr/share/zoneinfo/UTC", ("file", 0o644, b"TZif", "usr/share/zoneinfo/Etc/UTC")),
            ("usr/share/zoneinfo/posix", ("link", ".")),
            # Written by build-image, not taken from the tree.
            ("etc/dbupdate", ("dir", 0o755)),
            ("etc/localtime", ("link", "/usr/share/zoneinfo/Etc/UTC")),
            ("usr/lib/ssl/cert.pem", ("link", "/etc/ssl/certs/ca-certificates.crt")),
        ]
        for name, wanted in cases:
            with self.subTest(name=name):
                self.assertEqual(entries[name], wanted)
        self.assertIn("dbupdate:x:65532:65532:", entries["etc/passwd"][2].decode())
        self.assertNotIn("usr/share/doc/libfeed4/copyright", entries)


class LabelTest(unittest.TestCase):
    def package(self, homepage=""):
        return types.SimpleNamespace(path="/pool/dbupdate_1.2.0-1_amd64.deb", version="1.2.0-1",
                                     architecture="amd64", summary="rebuild a table", tag="1.2.0-1",
                                     homepage=homepage)

    def test_labels_name_the_version_licence_time_and_source(self):
        labels = build_image.labels(self.package(), "https://example.org/x", EPOCH)
        self.assertEqual({k: labels[k] for k in ["org.opencontainers.image.version",
                                                 "org.opencontainers.image.licenses",
                                                 "org.opencontainers.image.created",
                                                 "org.opencontainers.image.source"]},
                         {"org.opencontainers.image.version": "1.2.0-1",
                          "org.opencontainers.image.licenses": "Apache-2.0",
                          "org.opencontainers.image.created": "2025-12-21T00:00:00Z",
                          "org.opencontainers.image.source": "https://example.org/x"})

    def test_the_source_is_the_option_else_the_homepage_else_the_placeholder(self):
        cases = [("https://git.example.net/dbupdate", "https://home.example.net", "https://git.example.net/dbupdate"),
                 (None, "https://home.example.net", "https://home.example.net"),
                 (None, "", "https://example.org/dbupdate")]
        for option, homepage, wanted in cases:
            with self.subTest(option=option, homepage=homepage):
                self.assertEqual(build_image.image_source(option, self.package(homepage)), wanted)


if __name__ == "__main__":
    unittest.main()
