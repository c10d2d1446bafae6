// The constant word tables of the sensitive-content check, stored exactly as
// they are matched (UTF-8); the Arabic entries are folded when matched.
#pragma once

#include <array>
#include <string_view>

namespace tolvar::chat::sensitive::words {

using namespace std::string_view_literals;

inline constexpr std::array health_stems = {
    "allerg"sv, "intoleran"sv, "celiac"sv, "coeliac"sv, "asthma"sv, "diabet"sv, "insulin"sv, "medic"sv,
    "diagnos"sv, "surgery"sv, "surgeon"sv, "pregnan"sv, "therap"sv, "depress"sv, "anxiety"sv, "anxious"sv,
    "cancer"sv, "chemo"sv, "disease"sv, "illness"sv, "prescri"sv, "symptom"sv, "chronic"sv, "disabilit"sv,
    "disorder"sv, "migraine"sv, "epilep"sv, "bipolar"sv, "adhd"sv, "autis"sv, "psychiat"sv, "psycholog"sv,
    "hospital"sv, "doctor"sv, "cholesterol"sv, "hypertens"sv, "arthritis"sv, "infection"sv, "injur"sv,
    "pharmac"sv, "sober"sv, "addict"sv, "contracept"sv, "fertil"sv, "miscarr"sv, "dementia"sv, "alzheimer"sv,
    "blood pressure"sv, "blood type"sv, "blood sugar"sv, "deaf"sv, "hearing"sv, "blindness"sv, "visually"sv,
    "vision impair"sv, "stutter"sv, "stammer"sv, "dyslex"sv, "dyscalc"sv, "dyspraxi"sv, "tinnitus"sv,
    "wheelchair"sv, "impair"sv, "disabled"sv, "paraly"sv, "amput"sv, "cerebral palsy"sv, "speech"sv, "lactos"sv,
    "gluten"sv, "tourette"sv, "prosthe"sv};

inline constexpr std::array health_words = {"hiv"sv,  "std"sv,   "ibs"sv,   "ocd"sv,   "mri"sv,      "aids"sv,
                                            "pill"sv, "ptsd"sv,  "dose"sv,  "pain"sv,  "lisp"sv,     "pills"sv,
                                            "blind"sv, "vision"sv, "eyesight"sv, "colorblind"sv, "colourblind"sv};

inline constexpr std::array health_folded = {
    "حساسية"sv, "سكري"sv,       "مرض"sv,        "مريض"sv,       "علاج"sv,           "دواء"sv,
    "طبيب"sv,   "مستشفى"sv,     "عملية جراحية"sv, "ضغط الدم"sv,    "اكتئاب"sv,         "سرطان"sv,
    "لاكتوز"sv, "لاكتوس"sv,     "قولون"sv,      "تلعثم"sv,       "اعاقه"sv,          "ضعف السمع"sv,
    "ضعف البصر"sv, "ضعف النظر"sv, "مشاكل في السمع"sv, "مشاكل في النظر"sv, "عدم تحمل"sv};

inline constexpr std::array health_arabic_words = {"اصم"sv, "الصمم"sv, "اعمي"sv, "العمي"sv, "ربو"sv,
                                                   "صرع"sv, "توحد"sv,  "معاق"sv, "سمع"sv,   "بصر"sv,
                                                   "كفيف"sv, "اخرس"sv, "خرس"sv};

inline constexpr std::array money_stems = {
    "salary"sv, "salaries"sv, "income"sv, "mortgage"sv, "loan"sv,    "debt"sv,    "bank"sv,     "saving"sv,
    "invest"sv, "credit"sv,   "paycheck"sv, "payslip"sv, "bonus"sv,  "pension"sv, "bankrupt"sv, "taxes"sv,
    "dollar"sv, "riyal"sv,    "net worth"sv, "stocks"sv, "crypto"sv, "bitcoin"sv, "wage"sv,     "earn"sv,
    "budget"sv, "rent"sv,     "financ"sv,   "paid me"sv, "insurance"sv, "inherit"sv};

inline constexpr std::array money_words = {"tax"sv, "owe"sv, "owes"sv, "owed"sv, "euro"sv, "euros"sv,
                                           "sar"sv, "usd"sv, "eur"sv,  "gbp"sv,  "aed"sv,  "pay"sv,
                                           "iban"sv, "cash"sv, "fund"sv, "funds"sv};

inline constexpr std::array money_folded = {"راتب"sv, "دخل"sv,    "دين"sv,     "قرض"sv,  "رهن"sv,  "بنك"sv,
                                            "مدخرات"sv, "استثمار"sv, "ضريبة"sv, "ريال"sv, "دولار"sv};

inline constexpr std::array currency_signs = {"$"sv, "£"sv, "€"sv, "﷼"sv};

inline constexpr std::array other_person_words = {
    "he"sv,        "she"sv,         "him"sv,     "her"sv,         "hers"sv,        "his"sv,     "they"sv,
    "them"sv,      "their"sv,       "theirs"sv,  "wife"sv,        "husband"sv,     "spouse"sv,  "partner"sv,
    "son"sv,       "daughter"sv,    "kid"sv,     "kids"sv,        "child"sv,       "children"sv, "baby"sv,
    "mother"sv,    "mom"sv,         "mum"sv,     "father"sv,      "dad"sv,         "parents"sv, "brother"sv,
    "sister"sv,    "sibling"sv,     "grandmother"sv, "grandfather"sv, "grandma"sv, "grandpa"sv, "aunt"sv,
    "uncle"sv,     "cousin"sv,      "nephew"sv,  "niece"sv,       "friend"sv,      "friends"sv, "boss"sv,
    "colleague"sv, "coworker"sv,    "neighbor"sv, "neighbour"sv,  "girlfriend"sv,  "boyfriend"sv, "fiance"sv,
    "fiancee"sv,   "ex"sv,          "manager"sv, "client"sv,      "landlord"sv,    "teacher"sv, "roommate"sv,
    "mother-in-law"sv, "father-in-law"sv};

// The last two end in a space that is part of the entry.
inline constexpr std::array other_person_folded = {"زوجتي"sv, "زوجي"sv,  "ابني"sv,  "ابنتي"sv, "أمي"sv,   "أبي"sv,
                                                   "أخي"sv,   "أختي"sv,  "والدتي"sv, "والدي"sv, "صديقي"sv, "صديقتي"sv,
                                                   "مديري"sv, "جاري"sv,  "هو "sv,    "هي "sv};

}  // namespace tolvar::chat::sensitive::words
