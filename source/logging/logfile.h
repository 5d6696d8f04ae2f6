// Daily log files: CLogFile (one current file of a prefix in a folder, its rotation
// and the pruning of old files) and CLogFileSink (the log library's sink that writes
// formatted lines into it).
//
// Files are named <folder>\<prefix><yyyyMMdd>[_<n>].log, n from 1 to 99, the date
// being the UTC date the file was started; the text is UTF-16LE with a byte-order
// mark, one line per event ending in CR LF. A file stays current for the life span
// counted from 00:00 UTC of its date (a life span under a day: from the moment the
// file was started, and the next file of that date takes the next "_n"); at most the
// keep count of files of a prefix remain. A line is written whole or not at all: a
// short write is cut back to where the line began. A file another writer holds makes this one use
// the next "_n". Writers of one process share a file they both choose (a sink exchanged for a new
// one of the same prefix goes on in the same file). A file another process still writes is never
// deleted by pruning (its handle does not share deletion, so the delete fails and the file stays).
//
// Thread-safety: a CLogFile and its sink are used by one thread at a time (the log
// library's delivery thread, or its caller while registering and stopping).
#pragma once

#include <string>
#include <vector>

#include "log/log.h"
#include "logging/logformat.h"
#include "platform/types.h"

namespace logclient {

// Event id of the event-log entry written when a log file cannot be opened in its
// folder (a missing or read-only folder, an invalid prefix): an error of the shared
// step-trace facility.
inline constexpr DWORD kLogFileOpenFailedEventId = 0xCCF10F01;

// What a file count or life span that is not positive stands for.
inline constexpr int kDefaultFileCount = 5;
inline constexpr int kDefaultLifeSpanMinutes = 62'208'000;

// One file found by the listing.
struct SharedLogFile;

struct LogFileEntry {
    std::u16string path;
    ULONGLONG dateKey;  // FILETIME ticks of 00:00 UTC of the date in the name
    int sequence;       // 0 when the name has no "_n"
};

class CLogFile {
public:
    static constexpr int kMaxSequence = 99;
    static constexpr ULONGLONG kTicksPerMinute = 600'000'000ull;
    static constexpr ULONGLONG kTicksPerDay = 864'000'000'000ull;

    CLogFile() = default;
    ~CLogFile() { Close(); }
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Stores the place and limits; lifeSpanMinutes is converted in 64 bits.
    void Configure(const std::u16string& folder, const std::u16string& prefix, int keepCount,
                   int lifeSpanMinutes);
    // Lists, prunes and opens (or creates) the current file. E_UNEXPECTED when not
    // configured, E_INVALIDARG for a prefix that is empty or holds a path separator,
    // else S_OK or the failure of the last attempt.
    HRESULT Open();
    void Close();
    bool IsOpen() const { return m_file != nullptr; }
    // Appends bytes, starting a new file first when the current one has outlived its
    // life span. E_UNEXPECTED when no file is open.
    HRESULT Write(const void* bytes, DWORD length);
    // Whether the open file has outlived its life span (the next Write starts a new one).
    bool Outlived() const;
    // Appends bytes to the open file whatever its age: the end of what was meant for it.
    HRESULT Append(const void* bytes, DWORD length);

    const std::u16string& CurrentPath() const { return m_currentPath; }

    // The files of `prefix` in `folder` that the rotation counts, in listing order.
    static std::vector<LogFileEntry> List(const std::u16string& folder,
                                          const std::u16string& prefix);
    // <folder>\<prefix><yyyyMMdd>[_n].log for the UTC date of dateKey.
    static std::u16string FileName(const std::u16string& folder, const std::u16string& prefix,
                                   ULONGLONG dateKey, int sequence);
    static ULONGLONG DateKeyOf(ULONGLONG ticks) { return ticks - ticks % 864'000'000'000ull; }

private:
    std::u16string m_prefix;
    std::u16string m_folder;
    int m_keepCount = 0;
    ULONGLONG m_lifeSpan = 0;
    bool m_configured = false;
    SharedLogFile* m_file = nullptr;
    ULONGLONG m_date = 0;
    std::u16string m_currentPath;
};

class CLogFileSink : public Log::Sink {
public:
    CLogFileSink(DWORD destination, DWORD formatType, std::u16string prefix, std::u16string folder)
        : Log::Sink(destination, formatType, 0),
          m_prefix(std::move(prefix)),
          m_folder(std::move(folder)) {}

    bool Open() override;
    bool Close() override;
    bool Query(DWORD value) override { return value != 0; }
    // Lines are gathered and written together when the log's queue runs empty (Idle),
    // when there are enough of them, before the file changes and when the sink
    // closes: a burst of events costs one write instead of a seek and a write each.
    int Write(Log::EventRecord* record) override;
    void Idle() override { Flush(); }

    void SetLimits(int fileCount, int lifeSpanMinutes) {
        m_fileCount = fileCount;
        m_lifeSpan = lifeSpanMinutes;
    }
    const std::u16string& Prefix() const { return m_prefix; }
    const std::u16string& Folder() const { return m_folder; }
    const CLogFile& File() const { return m_file; }

private:
    HRESULT Flush();

    std::u16string m_prefix;
    std::u16string m_folder;
    CLogFile m_file;
    CGatheredLines m_gathered;
    int m_fileCount = 0;
    int m_lifeSpan = 0;
    bool m_reportedFailure = false;
};

}  // namespace logclient
