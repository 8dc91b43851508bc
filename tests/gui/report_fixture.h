// What the report tests share: datasets in memory behind named links, a report owned beside them,
// layouts built in a few lines, and the texts a prepared report prints, in page order.
#pragma once

#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "report/ReportEngine.h"
#include "unit/helpers/memory_dataset.h"

namespace report_test {

inline TfrObject Text(const char *name, double x, double width, const QString &text,
                      double height = 5)
{
    TfrObject o;
    o.kind = TfrObjectKind::Text;
    o.name = name;
    o.x = x;
    o.width = width;
    o.height = height;
    o.text = text;
    return o;
}

inline TfrBand Band(TfrBandKind kind, const char *name, double height,
                    std::vector<TfrObject> objects = {}, const char *dataSet = "")
{
    TfrBand b;
    b.kind = kind;
    b.name = name;
    b.height = height;
    b.dataSet = dataSet;
    b.objects = std::move(objects);
    return b;
}

// Each printed text of each page, in the order printed, the total-pages mark replaced.
inline std::vector<QStringList> PageTexts(const TfrPreparedReport &prepared)
{
    std::vector<QStringList> pages;
    for (int i = 0; i < prepared.PageCount(); ++i) {
        QStringList texts;
        const TfrPreparedPage &page = prepared.Page(i);
        for (const TfrPrimitive &p : page.primitives)
            if (p.kind == TfrObjectKind::Text)
                texts << prepared.PrintedText(page, p);
        pages.push_back(texts);
    }
    return pages;
}

inline QStringList AllTexts(const TfrPreparedReport &prepared)
{
    QStringList all;
    for (const QStringList &page : PageTexts(prepared))
        all << page;
    return all;
}

// A master table of customers and a detail table of their orders (the detail follows the
// master's current customer through its filter, as a master link would).
class ReportFixture {
public:
    ReportFixture()
    {
        customers = new MemoryDataSet(owner.get());
        customers->SetName("Customers");
        customers->FieldDefs().Add("CustNo", ftInteger);
        customers->FieldDefs().Add("Company", ftString, 30);
        customers->FieldDefs().Add("Active", ftBoolean);
        customers->Open();
        customers->AddRow({1, "North Ltd", true});
        customers->AddRow({2, "Blue AG", false});
        customers->AddRow({3, "Oak and Sons", true});

        orders = new MemoryDataSet(owner.get());
        orders->SetName("Orders");
        orders->FieldDefs().Add("CustNo", ftInteger);
        orders->FieldDefs().Add("OrderNo", ftInteger);
        orders->FieldDefs().Add("Amount", ftFloat);
        orders->Open();
        orders->AddRow({1, 101, 10.5});
        orders->AddRow({1, 102, 20.0});
        orders->AddRow({3, 301, 7.25});
        orders->AddRow({3, 302, 1.0});
        orders->AddRow({3, 303, 2.0});
        orders->SetOnFilterRecord([this](TDataSet *ds, bool &accept) {
            accept = ds->FieldByName("CustNo")->AsInteger() ==
                     customers->FieldByName("CustNo")->AsInteger();
        });
        orders->SetFiltered(true);

        auto link = [this](const char *name, TDataSet *ds) {
            auto *l = new TfrDBDataSet(owner.get());
            l->SetName(name);
            l->SetDataSet(ds);
            return l;
        };
        customerLink = link("FRDSCustomers", customers);
        orderLink = link("FRDSOrders", orders);
        report = new TfrReport(owner.get());
        report->SetName("frReport1");
    }

    TComponentPtr<TComponent> owner{new TComponent(nullptr)};
    MemoryDataSet *customers = nullptr;
    MemoryDataSet *orders = nullptr;
    TfrDBDataSet *customerLink = nullptr;
    TfrDBDataSet *orderLink = nullptr;
    TfrReport *report = nullptr;
};

} // namespace report_test
