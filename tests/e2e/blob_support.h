// What the BLOB tests over the wire share (the tests and their writer process): a table with a
// BLOB field, a logged-in client with it open, and BLOBs moved through the remote engine the
// way the dataset's BLOB stream moves them, 64000 bytes per request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "record_fields.h"

namespace e2e {

constexpr std::uint32_t kBlobPiece = 64000;

// Docs: 0 Id AutoInc | 1 Title ShortString(20) | 2 Body BLOBMemo; index 1 "ById".
inline std::unique_ptr<TskDataDictionary> DocsDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    d->AddField("Id", "", sktAutoInc, 0, 0, false, nullptr);
    d->AddField("Title", "", sktShortString, 20, 0, false, nullptr);
    d->AddField("Body", "", sktBLOBMemo, 0, 0, false, nullptr);
    d->AddIndex("ById", "", 0, 1, std::vector<std::int32_t>{0}, {}, false, true, false);
    return d;
}

// A Docs record; Body stays null without a number.
inline Bytes Doc(const TskDataDictionary &d, const std::string &title,
                 const TskBlobNumber *body = nullptr)
{
    Bytes r(d.RecordLength());
    d.InitRecord(r.data());
    quvaro_test::SetShortString(d, r, 1, title);
    if (body)
        quvaro_test::SetBlobNumber(d, r, 2, *body);
    return r;
}

inline TskBlobNumber BodyOf(const TskDataDictionary &d, const Bytes &record)
{
    return quvaro_test::BlobNumberAt(d, record, 2);
}

// Data written from Offset in pieces of 64000 bytes; Progress hears the bytes written so far.
inline TskResult WriteBlob(TskBaseServerEngine &e, TskCursorID cursor, const TskBlobNumber &n,
                           const Bytes &data, std::uint32_t offset = 0,
                           const std::function<void(std::size_t)> &progress = {})
{
    for (std::size_t at = 0; at < data.size(); at += kBlobPiece) {
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::size_t>(kBlobPiece, data.size() - at));
        if (TskResult rc = e.BlobWrite(cursor, n, offset + static_cast<std::uint32_t>(at), piece,
                                       data.data() + at);
            rc != 0)
            return rc;
        if (progress)
            progress(at + piece);
    }
    return 0;
}

// The whole BLOB, read 64000 bytes at a time until a short piece or the end ("End of BLOB.");
// the first other code in Rc.
inline Bytes ReadBlob(TskBaseServerEngine &e, TskCursorID cursor, const TskBlobNumber &n,
                      TskResult &rc)
{
    Bytes all;
    for (;;) {
        all.resize(all.size() + kBlobPiece);
        std::uint32_t got = 0;
        rc = e.BlobRead(cursor, n, static_cast<std::uint32_t>(all.size() - kBlobPiece), kBlobPiece,
                        all.data() + all.size() - kBlobPiece, got);
        if (rc == 8711) // "End of BLOB."
            rc = 0;
        all.resize(all.size() - kBlobPiece + (rc == 0 ? got : 0));
        if (rc != 0 || got < kBlobPiece)
            return all;
    }
}

// A logged-in client with a session, the database Main and Docs open on ById.
struct DocsClient {
    ClientSide side;
    TskClientID client = 0;
    TskSessionID session = 0;
    TskDatabaseID database = 0;
    TskCursorID cursor = 0;
    std::unique_ptr<TskDataDictionary> dict = DocsDictionary();

    TSKRemoteServerEngine &E() { return *side.engine; }

    // Builds Docs first when Build is set.
    TskResult Open(bool build)
    {
        if (TskResult rc = side.Login(client); rc != 0)
            return rc;
        if (TskResult rc = E().SessionAdd(client, kTimeout, session); rc != 0)
            return rc;
        if (TskResult rc = E().DatabaseOpenByAlias(client, "Main", 1, 1, kTimeout, database);
            rc != 0)
            return rc;
        if (build)
            if (TskResult rc = E().TableBuild(database, false, "Docs", false, *dict); rc != 0)
                return rc;
        TMemoryStream stream;
        return E().TableOpen(database, "Docs", false, "", 1, 1, 1, kTimeout, cursor, &stream);
    }

    // The first record, locked for writing when Lock is 2.
    TskResult First(Bytes &record, TskLockType lock = 0)
    {
        record.assign(dict->RecordLength(), 0);
        if (TskResult rc = E().CursorSetToBegin(cursor); rc != 0)
            return rc;
        if (TskResult rc = E().RecordGetNext(cursor, 0, record.data()); rc != 0 || lock == 0)
            return rc;
        return E().RecordGet(cursor, lock, record.data());
    }

    Bytes Read(const TskBlobNumber &n)
    {
        TskResult rc = 0;
        Bytes all = ReadBlob(E(), cursor, n, rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(E().BlobFree(cursor, n, true), 0);
        return all;
    }

    // A record "doc" whose Body holds Content.
    TskBlobNumber Insert(const Bytes &content, const std::string &title = "doc")
    {
        TskBlobNumber n;
        EXPECT_EQ(E().BlobCreate(cursor, n), 0);
        EXPECT_EQ(WriteBlob(E(), cursor, n, content), 0);
        Bytes r = Doc(*dict, title, &n);
        EXPECT_EQ(E().RecordInsert(cursor, 2, r.data()), 0);
        EXPECT_EQ(E().RecordReleaseLock(cursor, false), 0);
        return n;
    }
};

} // namespace e2e
