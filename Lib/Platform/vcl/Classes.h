// The component model (owner, name, free notification, loading) with persistent objects, and the
// streams, string lists and stream errors that the system's code reads and writes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/SysUtils.h"

// ---------------------------------------------------------------------------------------------
// Persistent objects

// An object whose state can be copied from another object of a kind it knows.
class TPersistent {
public:
    TPersistent() = default;
    virtual ~TPersistent() = default;
    TPersistent(const TPersistent &) = delete;
    TPersistent &operator=(const TPersistent &) = delete;

    // Copies from Source. The base asks the source to copy itself into this object
    // (AssignTo); a nil source or one that knows no way raises EConvertError
    // "Cannot assign a %s to a %s".
    virtual void Assign(const TPersistent *source);
    // The class's own name (for messages).
    virtual std::string ClassName() const;

protected:
    // Copies this object into Dest; the base knows no way and raises.
    virtual void AssignTo(TPersistent *dest) const;
};

// The demangled name of a dynamic type, as ClassName reports it.
std::string DemangledTypeName(const char *mangled);

// ---------------------------------------------------------------------------------------------
// Components

enum TOperation { opInsert, opRemove };

// Component state flags.
using TComponentState = std::uint8_t;
constexpr TComponentState csLoading = 0x01; // stored values being read; Loaded not yet called
constexpr TComponentState csDestroying = 0x02;
constexpr TComponentState csReading = 0x04; // its stored values are being assigned right now
constexpr TComponentState csWriting = 0x08;
constexpr TComponentState csDesigning = 0x10; // never set at run time

class EComponentError : public Exception {
public:
    using Exception::Exception;
};

// A component: an owner that frees what it owns, a name unique among its owner's components, a
// tag, free notification between components, and the loading hooks.
//
// A component is freed only through Free: BeforeDestruction, then Destroy, run while the object
// is whole (so virtual hooks reach the subclasses), then the memory is released. Subclasses
// override Destroy for their tear-down and call the base's Destroy last.
class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent *owner);

    void Free();

    TComponent *Owner() const { return owner_; }
    std::int32_t ComponentCount() const { return static_cast<std::int32_t>(components_.size()); }
    // nil for an index out of range.
    TComponent *Components(std::int32_t index) const;
    // The owned component called Name (letter case ignored), nil when none.
    TComponent *FindComponent(std::string_view name) const;
    // Position in the owner's list, -1 without owner.
    std::int32_t ComponentIndex() const;

    const std::string &Name() const { return name_; }
    // An empty name, or an identifier (a letter or '_', then letters, digits and '_') that no
    // other component of the same owner has (letter case ignored); else EComponentError.
    virtual void SetName(const std::string &name);
    std::intptr_t Tag() const { return tag_; }
    void SetTag(std::intptr_t tag) { tag_ = tag; }
    TComponentState ComponentState() const { return componentState_; }
    std::string ClassName() const override;

    // Called once the component's stored values are all assigned; clears csLoading.
    virtual void Loaded();

    // The component will be told (Notification with opRemove) when this one is freed, and this
    // one when that one is. nil and the component itself are ignored.
    void FreeNotification(TComponent *component);
    void RemoveFreeNotification(TComponent *component);

protected:
    // Only Free destroys a component; the destructor releases memory alone.
    ~TComponent() override;
    // Marks the component as being destroyed; overrides call the base first.
    virtual void BeforeDestruction();
    // The tear-down: free-notification partners told, owned components freed (last to first),
    // then out of the owner. Every step runs even when one fails; the first failure travels on.
    virtual void Destroy();
    // AComponent is going away (opRemove) from the owner's list or a free-notification pair.
    virtual void Notification(TComponent *component, TOperation operation);

private:
    friend void ReadComponent(TComponent *, const std::function<void()> &);

    void InsertComponent(TComponent *component);
    void RemoveComponent(TComponent *component);

    TComponent *owner_ = nullptr;
    std::vector<TComponent *> components_;
    std::vector<TComponent *> freeNotifies_;
    std::string name_;
    std::intptr_t tag_ = 0;
    TComponentState componentState_ = 0;
    bool freeing_ = false;
};

// Assigns a component tree's stored values: Root, every component it owns (at any depth) and
// every component created with such an owner while Assign runs are marked csLoading and
// csReading; Assign runs; csReading is cleared; then each gets Loaded, root first, then the
// others in the order they joined. Requests that a component defers while reading (a dataset's
// Active, say) take effect in its Loaded. When Assign raises, the marks are cleared, no Loaded
// runs, and the exception travels on; when a Loaded raises, the others still run and the first
// failure travels on.
void ReadComponent(TComponent *root, const std::function<void()> &assign);

// Frees a component held in a unique_ptr.
struct TComponentFree {
    void operator()(TComponent *component) const
    {
        if (component)
            component->Free();
    }
};
template <class T> using TComponentPtr = std::unique_ptr<T, TComponentFree>;

// Identifier rule of component names.
bool IsValidIdent(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Stream errors

class EStreamError : public Exception {
public:
    using Exception::Exception;
};
// "Cannot open file "%s". %s"
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// "Cannot create file "%s". %s"
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// A read that could not deliver what was asked, or bytes that do not decode.
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

// ---------------------------------------------------------------------------------------------
// Streams

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// A sequence of bytes with a position.
class TStream {
public:
    TStream() = default;
    virtual ~TStream() = default;
    TStream(const TStream &) = delete;
    TStream &operator=(const TStream &) = delete;

    // Up to Count bytes from the position; the number moved (0 at the end).
    virtual std::int32_t Read(void *buffer, std::int32_t count) = 0;
    virtual std::int32_t Write(const void *buffer, std::int32_t count) = 0;
    // The new position.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

    std::int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, soBeginning); }
    // The base finds the size by seeking to the end and back.
    virtual std::int64_t Size();
    // The base cannot change its size: EStreamError.
    virtual void SetSize(std::int64_t size);

    // Exactly Count bytes or EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void *buffer, std::int32_t count);
    void WriteBuffer(const void *buffer, std::int32_t count);
    // Count bytes of Source from its position into this stream; Count 0 copies the whole source
    // from its beginning. Returns the bytes copied; a short source raises EReadError.
    std::int64_t CopyFrom(TStream &source, std::int64_t count);
};

// A stream in memory; writing past the end grows it (a gap is zero-filled).
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;

    std::int32_t Read(void *buffer, std::int32_t count) override;
    std::int32_t Write(const void *buffer, std::int32_t count) override;
    // A position may lie beyond the end (reads there give 0) but not before the start:
    // EStreamError.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
    // A position beyond the new size moves to it.
    void SetSize(std::int64_t size) override;

    std::uint8_t *Memory() { return data_.data(); }
    const std::uint8_t *Memory() const { return data_.data(); }
    std::span<const std::uint8_t> Bytes() const { return data_; }
    void Clear();
    // Replaces the content with the whole of Stream (from its beginning); position 0.
    void LoadFromStream(TStream &stream);
    void SaveToStream(TStream &stream) const;
    void LoadFromFile(const std::string &fileName);
    void SaveToFile(const std::string &fileName) const;

private:
    std::vector<std::uint8_t> data_;
    std::int64_t position_ = 0;
};

// File open modes (the share flags are accepted and ignored).
constexpr std::uint16_t fmCreate = 0xFF00;
constexpr std::uint16_t fmOpenRead = 0x0000;
constexpr std::uint16_t fmOpenWrite = 0x0001;
constexpr std::uint16_t fmOpenReadWrite = 0x0002;
constexpr std::uint16_t fmShareExclusive = 0x0010;
constexpr std::uint16_t fmShareDenyWrite = 0x0020;
constexpr std::uint16_t fmShareDenyNone = 0x0040;

// A stream over a file. fmCreate creates or truncates it (EFCreateError on failure); the open
// modes open an existing file (EFOpenError).
class TFileStream : public TStream {
public:
    TFileStream(const std::string &fileName, std::uint16_t mode);
    ~TFileStream() override;

    std::int32_t Read(void *buffer, std::int32_t count) override;
    std::int32_t Write(const void *buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t size) override;
    const std::string &FileName() const { return fileName_; }

private:
    std::string fileName_;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// String lists

// A list of strings, each with an object reference; text lines end with carriage return and
// line feed. IndexOf ignores letter case.
class TStringList : public TPersistent {
public:
    TStringList() = default;

    std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
    // EStringListError "List index out of bounds (%d)" for an index out of range.
    const std::string &Strings(std::int32_t index) const;
    void SetStrings(std::int32_t index, const std::string &value);
    std::intptr_t Objects(std::int32_t index) const;
    void SetObjects(std::int32_t index, std::intptr_t object);

    std::int32_t Add(const std::string &value) { return AddObject(value, 0); }
    std::int32_t AddObject(const std::string &value, std::intptr_t object);
    void Insert(std::int32_t index, const std::string &value);
    void Delete(std::int32_t index);
    void Clear();
    std::int32_t IndexOf(std::string_view value) const;

    std::string Text() const;
    // Splits on carriage return, line feed or both; a final line break adds no empty line.
    void SetText(std::string_view text);

    // The outermost BeginUpdate fires OnChanging and the outermost EndUpdate OnChange; changes in
    // between fire nothing.
    void BeginUpdate();
    void EndUpdate();
    std::function<void(TStringList *sender)> OnChanging;
    std::function<void(TStringList *sender)> OnChange;

    void Assign(const TPersistent *source) override;
    bool Equals(const TStringList &other) const;

private:
    struct Item {
        std::string text;
        std::intptr_t object = 0;
    };
    void Changing();
    void Changed();
    void CheckIndex(std::int32_t index, bool allowEnd) const;

    std::vector<Item> items_;
    int updateCount_ = 0;
};

class EStringListError : public Exception {
public:
    using Exception::Exception;
};
