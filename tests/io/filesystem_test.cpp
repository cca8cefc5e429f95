/*
 * Tests the FileSystem facade. It covers splitting paths into name, stem, extension and directory,
 * and building full paths against the working directory. It also covers factories that return
 * FileStreams in set modes, existence checks and the temporary-file list. Further tests change the
 * working directory, create and delete directories, and check symbolic links and same-file
 * comparison. Each test uses its own scratch directory and a FileSystem created on the library's
 * temporary allocator. The link tests run only off Windows.
 */
#include "io_test_util.h"
#include "support/library_fixture.h"

#include <nura/common/io/filesystem.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif
#include <filesystem>
#include <fstream>

using namespace NURA::Common;
using IO::FileSystem;
using iotest::thrown;

class FileSystemTest : public nuratest::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        dir = nuratest::scratchDirectory("filesystem");
        // Built with placement new on the temp allocator and released with delete in TearDown. The
        // factory test checks that streams created by it report that same allocator.
        fs = new (Library::getTempAlloc()) FileSystem();
    }
    void TearDown() override {
        delete fs;
        LibraryTest::TearDown();
    }
    std::string dir;
    FileSystem* fs = nullptr;
};

TEST_F(FileSystemTest, PathSplitting) {
    // Each row lists the expected parts. Both separators split, and a drive colon ends the
    // directory. The extension follows the last dot of the name only. A trailing separator leaves
    // name, stem and extension empty, while the directory keeps the separator.
    struct Case {
        const char* path;
        const char* name;
        const char* stem;
        const char* extension;
        const char* directory;
    } cases[] = {
        {"c:\\a\\b.txt", "b.txt", "b", "txt", "c:\\a\\"},
        {"/x/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz", "/x/"},
        {"README", "README", "README", "", ""},
        {"dir\\", "", "", "", "dir\\"},
        {"dir/sub/", "", "", "", "dir/sub/"},
        {"d:file.x", "file.x", "file", "x", "d:"},
        {"a/b\\c.d", "c.d", "c", "d", "a/b\\"},
        {"/dotted.dir/noext", "noext", "noext", "", "/dotted.dir/"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs->getFileName(c.path).str(), c.name) << c.path;
        EXPECT_EQ(fs->getFileNameWithoutExtension(c.path).str(), c.stem) << c.path;
        EXPECT_EQ(fs->getFileExtension(c.path).str(), c.extension) << c.path;
        EXPECT_EQ(fs->getDirectoryName(c.path).str(), c.directory) << c.path;
    }
}

// The rules of each path style are tested without the system in the platform tests;
// here the facade completes with the real working directory.
TEST_F(FileSystemTest, FullPathNormalisesWithoutRequiringExistence) {
    const std::string cwd = fs->getCurrentWorkingDir().str();
    // Drive-letter paths follow Windows rules on every platform: .. removes a, forward slashes
    // become backslashes and a trailing separator is kept.
    EXPECT_EQ(fs->getFullPath("c:\\a\\..\\b.txt").str(), "c:\\b.txt");
    EXPECT_EQ(fs->getFullPath("C:/a/b/").str(), "C:\\a\\b\\");
#if defined(_WIN32)
    // Windows: the working directory is a drive or UNC path, results use backslashes.
    EXPECT_EQ(fs->getFullPath("no/such/file").str(), cwd + "\\no\\such\\file");
    // On a UNC path, .. stops at the share, so two levels up from x leave \\server\share.
    EXPECT_EQ(fs->getFullPath("\\\\server\\share\\x\\..\\..\\y").str(), "\\\\server\\share\\y");
    const std::string root = "/";
    // A path rooted without a drive takes the working directory's drive, which is its first two
    // characters.
    const std::string drive = cwd.substr(0, 2);
    EXPECT_EQ(fs->getFullPath("/a/./b/../c//d.txt").str(), drive + "\\a\\c\\d.txt");
#else
    const std::string root = "/";
    EXPECT_EQ(fs->getFullPath("/a/./b/../c//d.txt").str(), "/a/c/d.txt");
    // A .. above the root stays at the root.
    EXPECT_EQ(fs->getFullPath("/../..").str(), "/");
    // Off Windows, backslashes in a rooted path are treated as separators and converted to
    // slashes.
    EXPECT_EQ(fs->getFullPath("\\x\\y\\..\\z").str(), "/x/z");
    EXPECT_EQ(fs->getFullPath("no/such/file").str(), cwd + "/no/such/file");
#endif
    // A 5000-character component after the root makes getFullPath throw, and the message quotes
    // the whole path.
    std::string longPath(5000, 'a');
    EXPECT_EQ(
        thrown([&] { fs->getFullPath((root + longPath).c_str()); }),
        "ArgumentException: FileSystem: Cannot build full path for an invalid path argument '" + root + longPath + "'");
}

// createNewFile gives a read-write stream and fails on an existing file with the FMODE_CREATENEW
// message. appendFile adds to the end (3 + 3 = 6 bytes), and openFile opens for reading only.
TEST_F(FileSystemTest, FileFactoriesAndTests) {
    const std::string path = dir + "/f.txt";
    EXPECT_FALSE(fs->existsFile(path.c_str()));
    {
        auto s = fs->createNewFile(path.c_str());
        EXPECT_TRUE(s->canRead() && s->canWrite());
        EXPECT_EQ(s->getAllocator(), Library::getTempAlloc());
        s->write("abc", 3);
    }
    EXPECT_TRUE(fs->existsFile(path.c_str()));
    EXPECT_FALSE(fs->existsFile(dir.c_str()));  // a directory is not a file
    EXPECT_EQ(thrown([&] { fs->createNewFile(path.c_str()); }),
              "FileExistException: FileStream: File has been opened with FMODE_CREATENEW but the file exists already");
    {
        auto s = fs->appendFile(path.c_str());
        s->write("def", 3);
    }
    {
        auto s = fs->openFile(path.c_str());
        EXPECT_FALSE(s->canWrite());
        EXPECT_EQ(s->getLength(), 6u);
    }
    fs->deleteFile(path.c_str());
    fs->deleteFile(path.c_str());  // failures are ignored
    EXPECT_FALSE(fs->existsFile(path.c_str()));
    EXPECT_EQ(thrown([&] { fs->openFile(path.c_str()); }), "FileNotFoundException: FileStream: File or path not found");
}

// Each call creates a distinct file and records its name in creation order, so the front entry is
// a's name. The streams use FMODE_CREATE with both directions. Releasing them leaves the files on
// disk, so the test deletes them itself.
TEST_F(FileSystemTest, TemporaryFilesAreNewAndRemembered) {
    auto a = fs->createTemporaryFile();
    auto b = fs->createTemporaryFile();
    ASSERT_EQ(fs->getTemporaryFiles().size(), 2u);
    const std::string nameA = fs->getTemporaryFiles().front().str();
    const std::string nameB = fs->getTemporaryFiles().back().str();
    EXPECT_NE(nameA, nameB);
    EXPECT_EQ(a->getName().str(), nameA);
    EXPECT_TRUE(fs->existsFile(nameA.c_str()));
    a->write("temp", 4);
    a->seek(0, IO::Stream::SORIGIN_BEGIN);
    char back[4];
    EXPECT_EQ(a->read(back, 4), 4u);
    EXPECT_EQ(a->getMode(), IO::FileStream::FMODE_CREATE);
    a.reset();
    b.reset();
    // The file system does not delete them.
    EXPECT_TRUE(fs->existsFile(nameA.c_str()));
    fs->deleteFile(nameA.c_str());
    fs->deleteFile(nameB.c_str());
}

TEST_F(FileSystemTest, WorkingDirectory) {
    const std::string before = fs->getCurrentWorkingDir().str();
    // An empty name leaves the working directory as it was instead of failing.
    fs->setCurrentWorkingDir("");
    EXPECT_EQ(fs->getCurrentWorkingDir().str(), before);
    Exceptions::ParameterList parameters;
    // A missing directory fails with one parameter that names it.
    EXPECT_EQ(thrown([&] { fs->setCurrentWorkingDir((dir + "/none").c_str()); }, &parameters),
              "DirectoryNotFoundException: FileSystem: Cannot set current working directory to invalid directory name");
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(parameters.front().first.str(), "Directory");
    fs->setCurrentWorkingDir(dir.c_str());
    // Both sides are canonicalised, since the reported working directory can spell the same place
    // differently through links or separators.
    EXPECT_EQ(std::filesystem::canonical(fs->getCurrentWorkingDir().str()), std::filesystem::canonical(dir));
    // The original directory is restored so that later tests resolve relative paths as before.
    fs->setCurrentWorkingDir(before.c_str());
}

// createDirectory makes only one level: an existing directory throws, and a missing parent is
// reported as malformed. A non-recursive delete refuses a non-empty directory and leaves it in
// place.
TEST_F(FileSystemTest, Directories) {
    const std::string d = dir + "/d";
    EXPECT_FALSE(fs->existsDirectory(d.c_str()));
    fs->createDirectory(d.c_str());
    EXPECT_TRUE(fs->existsDirectory(d.c_str()));
    EXPECT_EQ(thrown([&] { fs->createDirectory(d.c_str()); }),
              "DirectoryExistsException: FileSystem: Cannot create the directory, it already exists");
    EXPECT_EQ(thrown([&] { fs->createDirectory((dir + "/missing/child").c_str()); }),
              "ArgumentException: FileSystem: Directory name is malformed");
    std::ofstream((d + "/file")).put('x');
    EXPECT_FALSE(fs->existsDirectory((d + "/file").c_str()));
    EXPECT_EQ(thrown([&] { fs->deleteDirectory(d.c_str(), false); }),
              "DirectoryNotEmptyException: FileSystem: Directory cannot be deleted because it is not empty");
    EXPECT_TRUE(fs->existsDirectory(d.c_str()));
    EXPECT_EQ(thrown([&] { fs->deleteDirectory((dir + "/missing").c_str(), false); }),
              "ArgumentException: FileSystem: Directory name is malformed");

    // Recursive removal deletes a whole tree but never follows a link out of it.
#if defined(_WIN32)
    fs->deleteDirectory(d.c_str(), true);
    EXPECT_FALSE(fs->existsDirectory(d.c_str()));
    GTEST_SKIP() << "symbolic links need a privilege on Windows that tests do not have";
#else
    const std::string outside = dir + "/outside";
    fs->createDirectory(outside.c_str());
    std::ofstream((outside + "/keep")).put('k');
    fs->createDirectory((d + "/sub").c_str());
    fs->createDirectory((d + "/sub/deeper").c_str());
    std::ofstream((d + "/sub/deeper/x")).put('x');
    // sub/link points at outside, so after the recursive delete outside/keep must still exist.
    ASSERT_EQ(symlink(outside.c_str(), (d + "/sub/link").c_str()), 0);
    fs->deleteDirectory(d.c_str(), true);
    EXPECT_FALSE(fs->existsDirectory(d.c_str()));
    EXPECT_TRUE(fs->existsFile((outside + "/keep").c_str()));
    fs->deleteDirectory(outside.c_str(), true);
    EXPECT_FALSE(fs->existsDirectory(outside.c_str()));
#endif
}

// Off Windows, isSymbolicLink is true for a link even when its target is missing, and false for a
// path that does not exist.
TEST_F(FileSystemTest, LinksAndSameFile) {
    const std::string file = dir + "/target";
    const std::string link = dir + "/link";
    const std::string dangling = dir + "/dangling";
    std::ofstream(file).put('t');
#if defined(_WIN32)
    EXPECT_TRUE(fs->isSameFile(file.c_str(), (dir + "/./target").c_str()));
    EXPECT_TRUE(fs->isSameFile(file.c_str(), (dir + "\\target").c_str()));
    std::ofstream(dir + "/other").put('o');
    EXPECT_FALSE(fs->isSameFile(file.c_str(), (dir + "/other").c_str()));
    EXPECT_FALSE(fs->isSymbolicLink(file.c_str()));
    GTEST_SKIP() << "symbolic links need a privilege on Windows that tests do not have";
#else
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), dangling.c_str()), 0);

    EXPECT_TRUE(fs->isSymbolicLink(link.c_str()));
    EXPECT_TRUE(fs->isSymbolicLink(dangling.c_str()));
    EXPECT_FALSE(fs->isSymbolicLink(file.c_str()));
    EXPECT_FALSE(fs->isSymbolicLink((dir + "/nowhere").c_str()));

    // One file however it is reached: through a link, a detour or a backslash.
    EXPECT_TRUE(fs->isSameFile(file.c_str(), link.c_str()));
    EXPECT_TRUE(fs->isSameFile(file.c_str(), (dir + "/./target").c_str()));
    EXPECT_TRUE(fs->isSameFile(file.c_str(), (dir + "\\target").c_str()));
    std::ofstream(dir + "/other").put('o');
    EXPECT_FALSE(fs->isSameFile(file.c_str(), (dir + "/other").c_str()));
    // A dangling link matches nothing, and a missing path is not the same file even when compared
    // with itself.
    EXPECT_FALSE(fs->isSameFile(file.c_str(), dangling.c_str()));
    EXPECT_FALSE(fs->isSameFile((dir + "/nowhere").c_str(), (dir + "/nowhere").c_str()));
#endif
}
