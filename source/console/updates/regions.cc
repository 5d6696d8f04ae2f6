// The region list of the source page. The platform has no national-language
// database: the countries this system's sites are in, with their two-letter codes and
// Russian names, stand in for the system's country data.
#include <algorithm>

#include "console/errortext.h"
#include "updatepages.h"
#include "updateres.h"

namespace console::updates {

namespace {

struct Nation {
    const char16_t* code;
    const char16_t* name;
};

// What the system's enumeration gives: one entry per country, in no order.
constexpr Nation kNations[] = {
    {u"RU", u"Россия"},
    {u"UA", u"Украина"},
    {u"BY", u"Беларусь"},
    {u"KZ", u"Казахстан"},
    {u"UZ", u"Узбекистан"},
    {u"KG", u"Киргизия"},
    {u"TJ", u"Таджикистан"},
    {u"TM", u"Туркмения"},
    {u"AZ", u"Азербайджан"},
    {u"AM", u"Армения"},
    {u"GE", u"Грузия"},
    {u"MD", u"Молдова"},
    {u"LV", u"Латвия"},
    {u"LT", u"Литва"},
    {u"EE", u"Эстония"},
    {u"FI", u"Финляндия"},
    {u"SE", u"Швеция"},
    {u"NO", u"Норвегия"},
    {u"DK", u"Дания"},
    {u"DE", u"Германия"},
    {u"AT", u"Австрия"},
    {u"CH", u"Швейцария"},
    {u"FR", u"Франция"},
    {u"BE", u"Бельгия"},
    {u"NL", u"Нидерланды"},
    {u"LU", u"Люксембург"},
    {u"GB", u"Великобритания"},
    {u"IE", u"Ирландия"},
    {u"ES", u"Испания"},
    {u"PT", u"Португалия"},
    {u"IT", u"Италия"},
    {u"GR", u"Греция"},
    {u"PL", u"Польша"},
    {u"CZ", u"Чехия"},
    {u"SK", u"Словакия"},
    {u"HU", u"Венгрия"},
    {u"RO", u"Румыния"},
    {u"BG", u"Болгария"},
    {u"RS", u"Сербия"},
    {u"HR", u"Хорватия"},
    {u"SI", u"Словения"},
    {u"TR", u"Турция"},
    {u"IL", u"Израиль"},
    {u"EG", u"Египет"},
    {u"AE", u"ОАЭ"},
    {u"IN", u"Индия"},
    {u"CN", u"Китай"},
    {u"JP", u"Япония"},
    {u"KR", u"Корея"},
    {u"US", u"США"},
    {u"CA", u"Канада"},
    {u"MX", u"Мексика"},
    {u"BR", u"Бразилия"},
    {u"AR", u"Аргентина"},
    {u"AU", u"Австралия"},
    {u"NZ", u"Новая Зеландия"},
    {u"ZA", u"ЮАР"},
};

}  // namespace

std::vector<RegionEntry> BuildRegionList() {
    std::vector<RegionEntry> list;
    for (const Nation& n : kNations) list.push_back({n.code, n.name});
    // Ordinal order of the UTF-16 code units, as the list has always been sorted.
    std::sort(list.begin(), list.end(),
              [](const RegionEntry& a, const RegionEntry& b) { return a.name < b.name; });
    list.erase(std::unique(list.begin(), list.end()), list.end());
    list.push_back({u"", LoadConsoleString(IDS_OTHER_COUNTRY)});
    return list;
}

}  // namespace console::updates
