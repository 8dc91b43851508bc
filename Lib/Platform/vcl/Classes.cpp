// Components, persistent objects, streams and string lists.
#include "vcl/Classes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "win/CodePage.h"

namespace {

// The component lists of the ReadComponent calls running on this thread, innermost last. A
// component freed meanwhile leaves a nil in its place, so no Loaded reaches freed memory.
thread_local std::vector<std::vector<TComponent *> *> readingLists;

// Every active reading list on this thread is cleared of the component. ReadComponent skips the
// nil entries left behind.
void ForgetReadingComponent(TComponent *component)
{
    for (auto *list : readingLists)
        std::replace(list->begin(), list->end(), component, static_cast<TComponent *>(nullptr));
}

} // namespace

// =============================================================================================
// Persistent objects

std::string DemangledTypeName(const char *mangled)
{
    int status = 0;
    // The result is malloc'ed and freed below. A failed demangle gives a non-zero status, and the
    // mangled name is kept.
    char *name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string result = (status == 0 && name) ? name : mangled;
    std::free(name);
    return result;
}

void TPersistent::Assign(const TPersistent *source)
{
    // The source's AssignTo decides whether the types can be copied. A nil source always raises
    // EConvertError.
    if (source) {
        source->AssignTo(this);
        return;
    }
    throw EConvertError(Format("Cannot assign a %s to a %s", {"nil", ClassName()}));
}

void TPersistent::AssignTo(TPersistent *dest) const
{
    // This is the end of the chain when neither side knows the other type; the error names both
    // classes.
    throw EConvertError(Format("Cannot assign a %s to a %s", {ClassName(), dest->ClassName()}));
}

std::string TPersistent::ClassName() const
{
    // typeid of *this gives the dynamic type, so a derived object reports its own class.
    return DemangledTypeName(typeid(*this).name());
}

// =============================================================================================
// Components

bool IsValidIdent(std::string_view name)
{
    if (name.empty())
        return false;
    auto letter = [](char c) {
        // Only ASCII letters and the underscore may start a name, and digits may follow. "Label1"
        // passes; "1Label" and any non-ASCII byte fail.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!letter(name[0]))
        return false;
    for (char c : name.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

TComponent::TComponent(TComponent *owner)
{
    // When the owner is being read, InsertComponent also enrols the new component in the current
    // read.
    if (owner)
        owner->InsertComponent(this);
}

TComponent::~TComponent() = default;

void TComponent::Free()
{
    // The guard stops a second Free of the same component. That can happen from a notification, or
    // from an owner's Destroy.
    if (freeing_)
        return;
    freeing_ = true;
    // Every phase runs even when one fails, so the component never lingers half torn down in
    // its owner; the first failure travels on.
    Steps steps;
    steps.Run([this] { BeforeDestruction(); });
    steps.Run([this] { Destroy(); });
    // The object is deleted before Finish rethrows the first failure, so Finish touches only the
    // local steps.
    delete this;
    steps.Finish();
}

void TComponent::BeforeDestruction()
{
    // The flag is set before Destroy, so partners that are notified can see the component is going
    // away.
    componentState_ |= csDestroying;
}

void TComponent::Destroy()
{
    // Each part runs even when an earlier one fails (a partner's notification, an owned
    // component's own tear-down): otherwise owned components and the owner's list would be left
    // pointing at freed memory.
    Steps steps;
    // Clearing its entries in any running read first means no Loaded call reaches this component
    // after it is deleted.
    ForgetReadingComponent(this);
    // Free notification goes both ways: tell each partner, and make it forget this one.
    while (!freeNotifies_.empty()) {
        // Each partner is popped, and this is erased from the partner's list, before the partner
        // is notified. A notification that frees or unlinks components therefore cannot see this
        // link again. The loop runs until the list is empty, so links added meanwhile are handled
        // too.
        TComponent *partner = freeNotifies_.back();
        freeNotifies_.pop_back();
        auto &back = partner->freeNotifies_;
        back.erase(std::remove(back.begin(), back.end(), this), back.end());
        steps.Run([&] { partner->Notification(this, opRemove); });
    }
    while (!components_.empty()) {
        TComponent *child = components_.back();
        steps.Run([&] { RemoveComponent(child); });
        // The erase and the nil owner repeat what RemoveComponent does. If RemoveComponent threw,
        // the loop still advances, and the child's own Destroy does not call back into this owner.
        components_.erase(std::remove(components_.begin(), components_.end(), child),
                          components_.end());
        child->owner_ = nullptr;
        steps.Run([&] { child->Free(); });
    }
    if (owner_)
        steps.Run([this] { owner_->RemoveComponent(this); });
    steps.Finish();
}

void TComponent::InsertComponent(TComponent *component)
{
    components_.push_back(component);
    component->owner_ = this;
    // A component made while its owner's stored values are being read is read with it.
    if ((componentState_ & csReading) && !readingLists.empty()) {
        component->componentState_ |= csLoading | csReading;
        // The innermost read gets the newcomer, so it also receives Loaded when that read ends.
        readingLists.back()->push_back(component);
    }
}

void TComponent::RemoveComponent(TComponent *component)
{
    components_.erase(std::remove(components_.begin(), components_.end(), component),
                      components_.end());
    component->owner_ = nullptr;
    // The owner, not the removed component, is notified of the removal.
    Notification(component, opRemove);
}

TComponent *TComponent::Components(std::int32_t index) const
{
    // An index out of range returns nil instead of throwing.
    if (index < 0 || index >= ComponentCount())
        return nullptr;
    return components_[static_cast<std::size_t>(index)];
}

TComponent *TComponent::FindComponent(std::string_view name) const
{
    // An empty name never matches, so any number of unnamed siblings can coexist. Matching is
    // ASCII case-insensitive, and the first match in insertion order wins.
    if (name.empty())
        return nullptr;
    for (TComponent *c : components_)
        if (SameAsciiText(c->name_, name))
            return c;
    return nullptr;
}

std::int32_t TComponent::ComponentIndex() const
{
    // Without an owner, or when the owner's list lacks this component, the result is -1.
    if (!owner_)
        return -1;
    auto &list = owner_->components_;
    auto it = std::find(list.begin(), list.end(), this);
    return it == list.end() ? -1 : static_cast<std::int32_t>(it - list.begin());
}

void TComponent::SetName(const std::string &name)
{
    if (name == name_)
        return;
    if (!name.empty() && !IsValidIdent(name))
        throw EComponentError(Format("'%s' is not a valid component name", {name}));
    // The check goes through FindComponent, so "Button1" clashes with a sibling "BUTTON1".
    // Changing only the case of its own name is allowed, because the match is this component
    // itself.
    if (owner_ && !name.empty()) {
        TComponent *other = owner_->FindComponent(name);
        if (other && other != this)
            throw EComponentError(Format("A component named %s already exists", {name}));
    }
    name_ = name;
}

std::string TComponent::ClassName() const
{
    return TPersistent::ClassName();
}

void TComponent::Loaded()
{
    componentState_ &= static_cast<TComponentState>(~csLoading);
}

void TComponent::FreeNotification(TComponent *component)
{
    // The link is two-way and never duplicated; a nil or self argument is ignored. Destroy walks
    // these lists on both sides.
    if (!component || component == this)
        return;
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end())
        freeNotifies_.push_back(component);
    auto &back = component->freeNotifies_;
    if (std::find(back.begin(), back.end(), this) == back.end())
        back.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent *component)
{
    if (!component)
        return;
    // Both directions are cut, mirroring FreeNotification.
    freeNotifies_.erase(std::remove(freeNotifies_.begin(), freeNotifies_.end(), component),
                        freeNotifies_.end());
    auto &back = component->freeNotifies_;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

void TComponent::Notification(TComponent *, TOperation)
{
}

void ReadComponent(TComponent *root, const std::function<void()> &assign)
{
    std::vector<TComponent *> list;
    // The root and all its descendants are marked and listed depth-first, so each parent comes
    // before its children and gets Loaded first.
    std::function<void(TComponent *)> mark = [&](TComponent *c) {
        c->componentState_ |= csLoading | csReading;
        list.push_back(c);
        for (TComponent *child : c->components_)
            mark(child);
    };
    mark(root);
    readingLists.push_back(&list);
    // The list is popped on every exit, including after the Loaded calls below. Components freed
    // during Loaded are therefore still nilled in it.
    struct Pop {
        ~Pop() { readingLists.pop_back(); }
    } pop;
    constexpr auto kReadingMarks = static_cast<TComponentState>(~(csLoading | csReading));
    try {
        assign();
    } catch (...) {
        for (TComponent *c : list)
            if (c)
                c->componentState_ &= kReadingMarks;
        throw;
    }
    // The reading mark is cleared for everyone before any Loaded runs, so components created by a
    // Loaded join no read.
    for (TComponent *c : list)
        if (c)
            c->componentState_ &= static_cast<TComponentState>(~csReading);
    Steps steps;
    // By index: a Loaded may free components further down the list (their entries turn nil).
    for (std::size_t i = 0; i < list.size(); ++i) {
        TComponent *c = list[i];
        if (!c)
            continue;
        steps.Run([c] { c->Loaded(); });
        // The entry turns nil when the component's own Loaded freed it. The loading mark is
        // cleared here too, in case an override of Loaded skips the base.
        if (list[i])
            c->componentState_ &= static_cast<TComponentState>(~csLoading);
    }
    steps.Finish();
}

// =============================================================================================
// Streams

std::int64_t TStream::Size()
{
    // The size is found by seeking to the end, and the position is then restored.
    std::int64_t position = Seek(0, soCurrent);
    std::int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

void TStream::SetSize(std::int64_t)
{
    throw EStreamError("Stream size cannot be changed");
}

void TStream::ReadBuffer(void *buffer, std::int32_t count)
{
    // A short read throws, and a zero count never calls Read. The same rules hold for WriteBuffer.
    if (count != 0 && Read(buffer, count) != count)
        throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void *buffer, std::int32_t count)
{
    if (count != 0 && Write(buffer, count) != count)
        throw EWriteError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream &source, std::int64_t count)
{
    // A count of 0 copies the whole source from its start.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr std::int32_t kChunk = 61440;
    // The buffer is at most one chunk, 61440 bytes. For example, 100,000 bytes go as 61,440 and
    // then 38,560; a short source throws through ReadBuffer.
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::min<std::int64_t>(count, kChunk)));
    std::int64_t left = count;
    while (left > 0) {
        auto n = static_cast<std::int32_t>(std::min<std::int64_t>(left, kChunk));
        source.ReadBuffer(chunk.data(), n);
        WriteBuffer(chunk.data(), n);
        left -= n;
    }
    return count;
}

std::int32_t TMemoryStream::Read(void *buffer, std::int32_t count)
{
    auto size = static_cast<std::int64_t>(data_.size());
    // Reading at or past the end returns 0, and near the end returns fewer bytes than asked.
    if (count <= 0 || position_ >= size)
        return 0;
    auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - position_));
    std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return n;
}

std::int32_t TMemoryStream::Write(const void *buffer, std::int32_t count)
{
    if (count <= 0)
        return 0;
    auto end = static_cast<std::size_t>(position_) + static_cast<std::size_t>(count);
    // Writing from a position past the end first zero-fills the gap, because resize
    // value-initialises the new bytes.
    if (end > data_.size())
        data_.resize(end);
    std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
    position_ = static_cast<std::int64_t>(end);
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t base = origin == soBeginning ? 0
                        : origin == soCurrent ? position_
                                              : static_cast<std::int64_t>(data_.size());
    std::int64_t target = base + offset;
    // Only a negative target fails. A position past the end is kept, and a later Write fills the
    // gap.
    if (target < 0)
        throw EStreamError("Invalid stream position");
    position_ = target;
    return position_;
}

void TMemoryStream::SetSize(std::int64_t size)
{
    if (size < 0)
        throw EStreamError("Invalid stream size");
    data_.resize(static_cast<std::size_t>(size));
    // Shrinking pulls the position back to the new end.
    position_ = std::min(position_, size);
}

void TMemoryStream::Clear()
{
    data_.clear();
    position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream &stream)
{
    stream.SetPosition(0);
    std::int64_t size = stream.Size();
    // ReadBuffer takes a 32-bit count, so larger sources are refused before any allocation.
    if (size > std::numeric_limits<std::int32_t>::max())
        throw EReadError("Stream too large to load into memory");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    stream.ReadBuffer(bytes.data(), static_cast<std::int32_t>(size));
    data_ = std::move(bytes);
    position_ = 0;
}

void TMemoryStream::SaveToStream(TStream &stream) const
{
    // The whole buffer is written, whatever the current position.
    stream.WriteBuffer(data_.data(), static_cast<std::int32_t>(data_.size()));
}

void TMemoryStream::LoadFromFile(const std::string &fileName)
{
    TFileStream file(fileName, fmOpenRead);
    LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const std::string &fileName) const
{
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

namespace {

// A file's name (in the system's encoding, UTF-8) as a message in the code page shows it.
std::string ShownName(const std::string &fileName)
{
    return Utf8ToAnsi(fileName);
}

} // namespace

TFileStream::TFileStream(const std::string &fileName, std::uint16_t mode) : fileName_(fileName)
{
    if (mode == fmCreate) {
        // fmCreate is checked as a whole value before the access bits. It always truncates or
        // creates the file for reading and writing, with 0666 reduced by the process umask.
        // O_CLOEXEC keeps the descriptor out of programs started by exec.
        fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0)
            throw EFCreateError(Format("Cannot create file \"%s\". %s",
                                       {ShownName(fileName), std::strerror(errno)}));
        return;
    }
    int flags = O_CLOEXEC;
    // Only the two low bits choose the access mode; any other value opens read-only.
    switch (mode & 0x3) {
    case fmOpenWrite:
        flags |= O_WRONLY;
        break;
    case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
    default:
        flags |= O_RDONLY;
        break;
    }
    fd_ = ::open(fileName.c_str(), flags);
    if (fd_ < 0)
        throw EFOpenError(
            Format("Cannot open file \"%s\". %s", {ShownName(fileName), std::strerror(errno)}));
}

TFileStream::~TFileStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::int32_t TFileStream::Read(void *buffer, std::int32_t count)
{
    std::int32_t total = 0;
    auto *out = static_cast<std::uint8_t *>(buffer);
    // Partial reads are repeated until the count is reached, and EINTR is retried. End of file or
    // another error ends the loop with a short total, which ReadBuffer turns into EReadError.
    while (total < count) {
        ssize_t n = ::read(fd_, out + total, static_cast<std::size_t>(count - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<std::int32_t>(n);
    }
    return total;
}

std::int32_t TFileStream::Write(const void *buffer, std::int32_t count)
{
    std::int32_t total = 0;
    const auto *in = static_cast<const std::uint8_t *>(buffer);
    // Works like Read: a short total from a failed write becomes EWriteError in WriteBuffer.
    while (total < count) {
        ssize_t n = ::write(fd_, in + total, static_cast<std::size_t>(count - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<std::int32_t>(n);
    }
    return total;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    off_t result = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (result < 0)
        throw EStreamError(
            Format("Seek failed in \"%s\". %s", {ShownName(fileName_), std::strerror(errno)}));
    return static_cast<std::int64_t>(result);
}

void TFileStream::SetSize(std::int64_t size)
{
    std::int64_t position = Position();
    // ftruncate does not move the file offset, so a position past the new end is pulled back
    // explicitly.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        throw EStreamError(Format("Cannot change the size of \"%s\". %s",
                                  {ShownName(fileName_), std::strerror(errno)}));
    if (position > size)
        SetPosition(size);
}

// =============================================================================================
// String lists

void TStringList::CheckIndex(std::int32_t index, bool allowEnd) const
{
    // allowEnd admits index == Count, which only Insert needs in order to append.
    if (index < 0 || index > Count() || (index == Count() && !allowEnd))
        throw EStringListError(Format("List index out of bounds (%d)", {index}));
}

const std::string &TStringList::Strings(std::int32_t index) const
{
    CheckIndex(index, false);
    return items_[static_cast<std::size_t>(index)].text;
}

void TStringList::SetStrings(std::int32_t index, const std::string &value)
{
    CheckIndex(index, false);
    // Each single edit raises OnChanging and OnChange around it, unless an update is open.
    Changing();
    items_[static_cast<std::size_t>(index)].text = value;
    Changed();
}

std::intptr_t TStringList::Objects(std::int32_t index) const
{
    CheckIndex(index, false);
    return items_[static_cast<std::size_t>(index)].object;
}

void TStringList::SetObjects(std::int32_t index, std::intptr_t object)
{
    CheckIndex(index, false);
    Changing();
    items_[static_cast<std::size_t>(index)].object = object;
    Changed();
}

std::int32_t TStringList::AddObject(const std::string &value, std::intptr_t object)
{
    Changing();
    items_.push_back({value, object});
    Changed();
    return Count() - 1;
}

void TStringList::Insert(std::int32_t index, const std::string &value)
{
    CheckIndex(index, true);
    Changing();
    // An inserted line gets a zero object.
    items_.insert(items_.begin() + index, Item{value, 0});
    Changed();
}

void TStringList::Delete(std::int32_t index)
{
    CheckIndex(index, false);
    Changing();
    items_.erase(items_.begin() + index);
    Changed();
}

void TStringList::Clear()
{
    // An empty list is left alone without raising either event.
    if (items_.empty())
        return;
    Changing();
    items_.clear();
    Changed();
}

std::int32_t TStringList::IndexOf(std::string_view value) const
{
    // The comparison is ASCII case-insensitive, and the first match wins.
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const std::string &s = items_[i].text;
        if (s.size() == value.size() &&
            std::equal(s.begin(), s.end(), value.begin(),
                       [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); }))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

std::string TStringList::Text() const
{
    std::string text;
    // Every line ends with CR LF, the last one included. For example, "a" and "b" give
    // "a\r\nb\r\n".
    for (const Item &item : items_) {
        text += item.text;
        text += "\r\n";
    }
    return text;
}

void TStringList::SetText(std::string_view text)
{
    BeginUpdate();
    items_.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        // CR, LF and CR LF each end a line, and a final terminator adds no empty line. For
        // example, "a\r\n\r\nb" gives "a", "", "b", and "\n\r" counts as two breaks. The update
        // bracket raises one OnChanging/OnChange pair for the whole text.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            items_.push_back({std::string(text.substr(start)), 0});
            break;
        }
        items_.push_back({std::string(text.substr(start, end - start)), 0});
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    EndUpdate();
}

void TStringList::BeginUpdate()
{
    // Only the outermost BeginUpdate raises OnChanging, and the matching outermost EndUpdate
    // raises OnChange. An EndUpdate without a matching BeginUpdate is ignored.
    if (updateCount_++ == 0 && OnChanging)
        OnChanging(this);
}

void TStringList::EndUpdate()
{
    if (updateCount_ == 0)
        return;
    if (--updateCount_ == 0 && OnChange)
        OnChange(this);
}

void TStringList::Changing()
{
    if (updateCount_ == 0 && OnChanging)
        OnChanging(this);
}

void TStringList::Changed()
{
    if (updateCount_ == 0 && OnChange)
        OnChange(this);
}

void TStringList::Assign(const TPersistent *source)
{
    // Texts and objects are copied together. Assigning a list to itself raises no events. Any
    // other source goes through TPersistent, which asks the source's AssignTo.
    if (auto *other = dynamic_cast<const TStringList *>(source)) {
        if (other == this)
            return;
        BeginUpdate();
        items_ = other->items_;
        EndUpdate();
        return;
    }
    TPersistent::Assign(source);
}

bool TStringList::Equals(const TStringList &other) const
{
    // Only the texts are compared, case-sensitively and in order; the objects are ignored.
    if (items_.size() != other.items_.size())
        return false;
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].text != other.items_[i].text)
            return false;
    return true;
}
