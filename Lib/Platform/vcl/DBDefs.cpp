// Field and index definitions.
#include "vcl/DBDefs.h"

#include "vcl/DB.h"
#include "win/CodePage.h"

namespace {

// Compares names without regard to case by upper-casing both; strings of different length never
// match, so case only matters between names of equal length.
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && AnsiUpperCase(a) == AnsiUpperCase(b);
}

} // namespace

// =============================================================================================
// Field definitions

TField *TFieldDef::CreateField(TComponent *owner) const
{
    // The field's class is chosen by the definition's data type; a null result means the type has
    // no field class, which raises before anything else is set.
    TField *field = CreateFieldOfType(dataType_, owner);
    if (!field)
        DatabaseErrorFmt("Field '%s' is of an unknown type", {name_});
    // Any exception while setting up the field frees it and travels on, so the caller never
    // receives a half-configured field.
    try {
        field->SetFieldName(name_);
        switch (dataType_) {
        case ftString:
        case ftFixedChar:
        case ftGuid:
        case ftWideString:
        case ftBytes:
        case ftVarBytes:
        case ftBCD:
            // Only a positive size is applied; a size of 0 leaves the field with the size its
            // class starts with.
            if (size_ > 0)
                field->SetSize(size_);
            break;
        case ftFloat:
            // Only a positive precision is applied, and only to ftFloat, whose field is cast to
            // TFloatField here.
            if (precision_ > 0)
                static_cast<TFloatField *>(field)->SetPrecision(precision_);
            break;
        default:
            break;
        }
        field->SetRequired(required_);
        field->SetReadOnly(readOnly_);
        // The field joins a dataset only when these definitions belong to one; otherwise it stays
        // unattached.
        if (owner_ && owner_->DataSet())
            field->SetDataSet(owner_->DataSet());
    } catch (...) {
        field->Free();
        throw;
    }
    return field;
}

TFieldDef *TFieldDefs::Items(std::int32_t index) const
{
    // An index outside 0 to Count()-1 raises EDatabaseError instead of reaching the vector.
    if (index < 0 || index >= Count())
        throw EDatabaseError(Format("Field definition index out of range (%d)", {index}));
    return items_[static_cast<std::size_t>(index)].get();
}

TFieldDef *TFieldDefs::AddFieldDef()
{
    items_.push_back(std::make_unique<TFieldDef>(this));
    TFieldDef *def = items_.back().get();
    // The number is the count after the push, so field numbers start at 1: the first definition
    // gets 1, the third gets 3.
    def->SetFieldNo(Count());
    return def;
}

void TFieldDefs::Add(const std::string &name, TFieldType type, std::int32_t size, bool required)
{
    // The duplicate check goes through IndexOf and so ignores case: adding "id" after "ID" raises.
    if (IndexOf(name) >= 0)
        DatabaseErrorFmt("Duplicate field name '%s'", {name}, dataSet_);
    TFieldDef *def = AddFieldDef();
    def->SetName(name);
    def->SetDataType(type);
    def->SetSize(size);
    def->SetRequired(required);
}

void TFieldDefs::Clear()
{
    items_.clear();
}

std::int32_t TFieldDefs::IndexOf(std::string_view name) const
{
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (SameText(items_[i]->Name(), name))
            return static_cast<std::int32_t>(i);
    return -1;
}

TFieldDef *TFieldDefs::Find(std::string_view name) const
{
    std::int32_t index = IndexOf(name);
    // Unlike IndexOf, which gives -1, Find raises when no definition has the name.
    if (index < 0)
        DatabaseErrorFmt("Field '%s' not found", {name}, dataSet_);
    return items_[static_cast<std::size_t>(index)].get();
}

void TFieldDefs::Update()
{
    // Once updated_ is set, later calls return at once without asking the dataset again.
    if (updated_)
        return;
    if (dataSet_)
        dataSet_->InitFieldDefs();
    updated_ = true;
}

void TFieldDefs::Assign(const TPersistent *source)
{
    auto *other = dynamic_cast<const TFieldDefs *>(source);
    if (!other) {
        TPersistent::Assign(source);
        return;
    }
    if (other == this)
        return;
    // The copies are built in a separate vector and only then replace the items, so an exception
    // midway leaves the current definitions as they were; each copy keeps the source's FieldNo.
    std::vector<std::unique_ptr<TFieldDef>> copy;
    for (const auto &def : other->items_) {
        copy.push_back(std::make_unique<TFieldDef>(this));
        TFieldDef *d = copy.back().get();
        d->SetName(def->Name());
        d->SetDataType(def->DataType());
        d->SetSize(def->Size());
        d->SetPrecision(def->Precision());
        d->SetRequired(def->Required());
        d->SetReadOnly(def->ReadOnly());
        d->SetFieldNo(def->FieldNo());
    }
    items_ = std::move(copy);
}

// =============================================================================================
// Index definitions

TIndexDef *TIndexDefs::Items(std::int32_t index) const
{
    if (index < 0 || index >= Count())
        throw EDatabaseError(Format("Index definition index out of range (%d)", {index}));
    return items_[static_cast<std::size_t>(index)].get();
}

TIndexDef *TIndexDefs::AddIndexDef()
{
    items_.push_back(std::make_unique<TIndexDef>(this));
    return items_.back().get();
}

void TIndexDefs::Add(const std::string &name, const std::string &fields, TIndexOptions options)
{
    TIndexDef *def = AddIndexDef();
    def->SetName(name);
    def->SetFields(fields);
    def->SetOptions(options);
}

void TIndexDefs::Clear()
{
    items_.clear();
}

std::int32_t TIndexDefs::IndexOf(std::string_view name) const
{
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (SameText(items_[i]->Name(), name))
            return static_cast<std::int32_t>(i);
    return -1;
}

TIndexDef *TIndexDefs::Find(std::string_view name) const
{
    std::int32_t index = IndexOf(name);
    if (index < 0)
        DatabaseErrorFmt("Index '%s' not found", {name}, dataSet_);
    return items_[static_cast<std::size_t>(index)].get();
}

TIndexDef *TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) const
{
    // Descending and expression indexes never qualify; when case-insensitive matching is asked
    // for, only indexes marked ixCaseInsensitive do.
    auto usable = [caseInsensitive](const TIndexDef &def) {
        if (def.Options() & (ixDescending | ixExpression))
            return false;
        return !caseInsensitive || (def.Options() & ixCaseInsensitive);
    };
    // A first pass looks for an index on exactly these fields, in any case.
    for (const auto &def : items_)
        if (usable(*def) && SameText(def->Fields(), fields))
            return def.get();
    // A second pass accepts an index whose field list starts with these fields and a ";". For
    // "Name" the prefix is "NAME;": an index on "Name;City" qualifies, one on "NameX" does not.
    std::string prefix = AnsiUpperCase(fields) + ";";
    for (const auto &def : items_) {
        if (!usable(*def) || def->Fields().size() <= prefix.size())
            continue;
        if (AnsiUpperCase(def->Fields()).compare(0, prefix.size(), prefix) == 0)
            return def.get();
    }
    return nullptr;
}

TIndexDef *TIndexDefs::FindIndexForFields(std::string_view fields) const
{
    // Indexes of either case sensitivity are acceptable here; finding none raises EDatabaseError.
    TIndexDef *def = GetIndexForFields(fields, false);
    if (!def)
        DatabaseErrorFmt("No index for fields '%s'", {fields}, dataSet_);
    return def;
}

void TIndexDefs::Update()
{
    // Unlike TFieldDefs::Update, this leaves updated_ as it was after asking the dataset to
    // refill.
    if (!updated_ && dataSet_)
        dataSet_->UpdateIndexDefs();
}

void TIndexDefs::Assign(const TPersistent *source)
{
    auto *other = dynamic_cast<const TIndexDefs *>(source);
    if (!other) {
        TPersistent::Assign(source);
        return;
    }
    if (other == this)
        return;
    std::vector<std::unique_ptr<TIndexDef>> copy;
    for (const auto &def : other->items_) {
        copy.push_back(std::make_unique<TIndexDef>(this));
        TIndexDef *d = copy.back().get();
        d->SetName(def->Name());
        d->SetFields(def->Fields());
        d->SetOptions(def->Options());
        d->SetExpression(def->Expression());
    }
    items_ = std::move(copy);
    // The updated flag is copied along with the definitions.
    updated_ = other->updated_;
}
