// Base of the data-access components: their exception EskDatabaseError, its message forms and
// the raise routines that turn result codes into it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "skllbase.h"
#include "skllexcp.h"
#include "vcl/SysUtils.h"

// Texts of the data-access components (54528 to 54587); nil before skInit and after skFinish.
extern TskStringResource *SK_DATASET_ERROR_STRINGS;

// Anything that can name itself in an error message: a component with a Name and a class name.
template <class T>
concept TskNamedObject = requires(T &obj) {
    std::string(obj.Name());
    std::string(obj.ClassName());
};

// How an object is named in an error message: its Name, "<unnamed %s instance>" with its class
// name when the Name is empty, "<nil pointer>" for no object (Name nil).
std::string ObjectErrorName(const std::string *name, std::string_view className);

template <TskNamedObject T> std::string ObjectErrorName(T *obj)
{
    if (obj == nullptr)
        return ObjectErrorName(nullptr, {});
    std::string name(obj->Name());
    std::string className(obj->ClassName());
    return ObjectErrorName(&name, className);
}

class EskDatabaseError : public EDatabaseError {
public:
    EskDatabaseError(std::string message, TskResult errorCode)
        : EDatabaseError(std::move(message)), errorCode_(errorCode)
    {
    }

    // "Skerry: %s [no error code]" with Msg; ErrorCode 0.
    static EskDatabaseError CreateNoCode(std::string_view msg);
    // "Skerry: %s [$%x/%d]" with the text of Code; the second argument is ignored.
    static EskDatabaseError CreateForResult(TskResult code, std::int32_t reserved = 0);
    // "Skerry: %s: %s [no error code]" with the object's name and Msg; ErrorCode = Code.
    // The object is given by its Name (nil for no object) and class name.
    static EskDatabaseError CreateForObject(const std::string *name, std::string_view className,
                                            TskResult code, std::string_view msg);
    // "Skerry: %s: %s [$%x/%d]" with the object's name, the text of Code formatted with Args,
    // and Code.
    static EskDatabaseError CreateForObjectFmt(const std::string *name, std::string_view className,
                                               TskResult code,
                                               std::initializer_list<FormatArg> args);

    template <TskNamedObject T>
    static EskDatabaseError CreateForObject(T *obj, TskResult code, std::string_view msg)
    {
        return withObjectName(ObjectErrorName(obj), code, msg);
    }
    template <TskNamedObject T>
    static EskDatabaseError CreateForObjectFmt(T *obj, TskResult code,
                                               std::initializer_list<FormatArg> args)
    {
        return withObjectNameFmt(ObjectErrorName(obj), code, args);
    }

    TskResult ErrorCode() const { return errorCode_; }
    // The text of ErrorCode, at most 127 characters: 54528-54783 from SK_DATASET_ERROR_STRINGS,
    // 256-511 from SK_GENERAL_STRINGS, any other code from SK_BDE_ERROR_STRINGS. Never fails.
    std::string GetErrorText() const;

private:
    static EskDatabaseError withObjectName(const std::string &objectName, TskResult code,
                                           std::string_view msg);
    static EskDatabaseError withObjectNameFmt(const std::string &objectName, TskResult code,
                                              std::initializer_list<FormatArg> args);

    TskResult errorCode_;
};

// A commit whose answer never came: the request went out, but the connection was lost before
// the answer (292), the server fell silent for the whole time-out (288) or its answer could not
// be read (293). The server may have committed the transaction or not, and the client cannot
// tell; the error says so, so that nobody takes it for a failed commit and stores the same
// records again. ErrorCode is the code of the loss; the message reads "Skerry: The commit may
// have completed; its answer did not arrive (text of the code) [$%x/%d]".
class EskCommitOutcomeUnknown : public EskDatabaseError {
public:
    explicit EskCommitOutcomeUnknown(TskResult code);
};

// True for a commit's result that leaves its outcome unknown (see EskCommitOutcomeUnknown).
bool CommitOutcomeUnknown(TskResult result);

// The text of a BDE-style Code from SK_BDE_ERROR_STRINGS into Buffer (cut to 127 characters,
// NUL-terminated); returns 0.
TskResult GetBDEErrorText(TskResult code, char (&buffer)[128]);

// Nothing for 0; otherwise RaiseResultError(Result).
void Check(TskResult result);
[[noreturn]] void RaiseResultError(TskResult code);

// EskDatabaseError.CreateForObject with the text of Code in SK_DATASET_ERROR_STRINGS.
[[noreturn]] void RaiseObjectError(const std::string *name, std::string_view className,
                                   TskResult code);
[[noreturn]] void RaiseObjectErrorFmt(const std::string *name, std::string_view className,
                                      TskResult code, std::initializer_list<FormatArg> args);

// The text of Code in SK_DATASET_ERROR_STRINGS.
std::string DatasetErrorText(TskResult code);

template <TskNamedObject T> [[noreturn]] void RaiseObjectError(T *obj, TskResult code)
{
    throw EskDatabaseError::CreateForObject(obj, code, DatasetErrorText(code));
}

template <TskNamedObject T>
[[noreturn]] void RaiseObjectErrorFmt(T *obj, TskResult code,
                                      std::initializer_list<FormatArg> args)
{
    throw EskDatabaseError::CreateForObjectFmt(obj, code, args);
}

// ---------------------------------------------------------------------------------------------
// The named hierarchy of data-access nodes: client (1), session (2), database (3), table
// proxy (4).

class TskDBListItem;

// A read-only view of one node's dependent nodes, in the order of their references.
class TskDBList : public TskObject {
public:
    explicit TskDBList(TskDBListItem *owner);
    ~TskDBList() override;

    TskDBListItem *OwnerItem() const { return ownerItem_; }
    std::int32_t Count() const;
    // Index below 0 or not below Count is a programming error and raises an Exception.
    TskDBListItem *Items(std::int32_t index) const;
    // Newest reference first; names compared case-insensitively in the user's locale. An empty
    // name finds nothing.
    bool FindItem(std::string_view name, TskDBListItem *&item) const;

private:
    TskDBListItem *ownerItem_;
};

// The common base of the four kinds of node. A node names its owner and finds it by name when
// first needed, opens the owner chain from the top before itself, and closes when its owner
// closes. While loading, activations are only recorded and run after the load, level by level.
class TskDBListItem : public TskComponent {
public:
    explicit TskDBListItem(TComponent *owner);

    bool Active() const { return active_; }
    virtual void SetActive(bool value);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    void CheckActive();
    void CheckInactive(bool closeIfActive);

    const std::string &DBName() const { return dbName_; }
    virtual void SetDBName(const std::string &value);

    // The bound owner; with none bound, one is looked up by the owner name (nil when none).
    TskDBListItem *GetOwner();
    std::string GetOwnerName();
    virtual void SetOwnerName(const std::string &value);
    void SetOwner(TskDBListItem *newOwner);
    // Non-standalone nodes raise 54536 when no owner of that name exists.
    TskDBListItem *FindOwnerOrRaise(const std::string &name);
    // The node has an owning component (not a hierarchy owner).
    bool IsOwned() const { return Owner() != nullptr; }
    // Closes and frees every dependent marked Temporary.
    void CloseTemporaryDependents();

    void DependentNotification(std::uint8_t how, TskComponent *sender,
                               std::int32_t data) override;

    // Made on first use by CreateDependentList.
    TskDBList *DependentList();

    bool Temporary() const { return temporary_; }
    void SetTemporary(bool value) { temporary_ = value; }
    std::int32_t Level() const { return level_; }
    bool Standalone() const { return standalone_; }
    const std::string &NameLabel() const { return nameLabel_; }
    bool StreamedActive() const { return streamedActive_; }
    bool LoadActiveFailed() const { return loadActiveFailed_; }
    bool InDeferredOpen() const { return inDeferredOpen_; }
    bool Loading() const { return loading_; }
    void SetLoading(bool value) { loading_ = value; }

    // For nodes built in code rather than read from a stream: BeginLoading makes the node
    // record its requests as while reading; EndLoading runs them as Loaded does.
    void BeginLoading() { loading_ = true; }
    void EndLoading() { Loaded(); }

    // The deferred-open pass over every recorded node, clients first, table proxies last.
    void Loaded() override;

    // The dependent nodes in reference order; an internal view used by TskDBList.
    std::int32_t DependentItemCount() const;
    TskDBListItem *DependentItem(std::int32_t index) const;

protected:
    void Destroy() override;

    virtual void ClosePrimitive();
    virtual std::unique_ptr<TskDBList> CreateDependentList();
    virtual void NotifyRebind();
    virtual void OwnerRebinding() {}
    virtual TskDBListItem *FindOwner(const std::string &name);
    virtual void ApplyStreamedActive();
    [[noreturn]] virtual void RaiseMustBeClosed();
    [[noreturn]] virtual void RaiseMustBeOpen();
    virtual void OpenPrimitive() {}

    void BindOwner(TskDBListItem *newOwner);
    bool Reading() const;

    void SetLevel(std::int32_t value) { level_ = value; }
    void SetNameLabel(std::string value) { nameLabel_ = std::move(value); }
    void SetStandalone(bool value) { standalone_ = value; }
    // The name itself, without the closing and checks of SetDBName.
    void AssignDBName(std::string value) { dbName_ = std::move(value); }

private:
    void AddDependentItem(TskDBListItem *item);
    void RemoveDependentItem(TskDBListItem *item);
    bool HasDependentItem(const TskDBListItem *item) const;

    bool active_ = false;
    std::string dbName_;
    TskDBListItem *ownerItem_ = nullptr;
    std::string ownerName_;
    bool loadActiveFailed_ = false;
    bool inDeferredOpen_ = false;
    bool loading_ = false;
    bool streamedActive_ = false;
    std::unique_ptr<TskDBList> dependentList_;
    std::string nameLabel_;
    bool temporary_ = false;
    std::int32_t level_ = 0;
    bool standalone_ = false;
    // The dependent nodes, keyed by reference (made on the first one).
    std::unique_ptr<TskThreadList> dependentItems_;
};

// Thread-safe list of top-level nodes, in reference order. The nodes are not owned.
class TskDBStandaloneList {
public:
    TskDBStandaloneList();
    virtual ~TskDBStandaloneList();
    TskDBStandaloneList(const TskDBStandaloneList &) = delete;
    TskDBStandaloneList &operator=(const TskDBStandaloneList &) = delete;

    void Add(TskDBListItem *item);
    void Remove(TskDBListItem *item);
    // Closes every node, last to first.
    void CloseAll();
    std::int32_t Count() const;
    // nil out of range.
    TskDBListItem *Items(std::int32_t index) const;
    // Last to first, case-insensitive in the user's locale; an empty name is compared too.
    bool FindItem(std::string_view name, TskDBListItem *&item) const;
    void BeginRead() const;
    void EndRead() const;

private:
    std::unique_ptr<TskThreadList> list_;
};
