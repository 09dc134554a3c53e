#include "sim_pdu.h"

#include <ctime>

#include "common/hex.h"
#include "common/utf8.h"

namespace vela::sim::pdu {
namespace {

// 3GPP TS 23.038 default alphabet, indexed by septet code.
const char32_t kGsmBasic[128] = {
    U'@',      U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC', U'\u00F2', U'\u00C7',
    U'\n',     U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5', U'\u0394', U'_',      U'\u03A6', U'\u0393',
    U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8', U'\u03A3', U'\u0398', U'\u039E', 0x1B,      U'\u00C6', U'\u00E6',
    U'\u00DF', U'\u00C9', U' ',      U'!',      U'"',      U'#',      U'\u00A4', U'%',      U'&',      U'\'',
    U'(',      U')',      U'*',      U'+',      U',',      U'-',      U'.',      U'/',      U'0',      U'1',
    U'2',      U'3',      U'4',      U'5',      U'6',      U'7',      U'8',      U'9',      U':',      U';',
    U'<',      U'=',      U'>',      U'?',      U'\u00A1', U'A',      U'B',      U'C',      U'D',      U'E',
    U'F',      U'G',      U'H',      U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',
    U'P',      U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',      U'X',      U'Y',
    U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7', U'\u00BF', U'a',      U'b',      U'c',
    U'd',      U'e',      U'f',      U'g',      U'h',      U'i',      U'j',      U'k',      U'l',      U'm',
    U'n',      U'o',      U'p',      U'q',      U'r',      U's',      U't',      U'u',      U'v',      U'w',
    U'x',      U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',
};

// Extension table: reached through the escape code 0x1B.
struct Ext {
  uint8_t code;
  char32_t ch;
};
const Ext kGsmExtension[] = {
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'\u20AC'},
};

// National language tables, generated from the CSV transcription of the standard.
struct NationalTables {
  int id;
  const char* name;
  const char32_t* locking;  // nullptr: the language has no locking table
  const char32_t* single;
};
#include "sim_gsm_tables.inc"

const NationalTables* FindLanguage(int id) {
  for (const NationalTables& t : kNationalTables)
    if (t.id == id) return &t;
  return nullptr;
}

uint8_t Bcd(int v) { return static_cast<uint8_t>(((v % 10) << 4) | ((v / 10) % 10)); }

// Semi-octet digit characters of TS 23.040 9.1.2.3 (0xF is the fill).
const char kDigitChars[] = "0123456789*#abc";

int DigitNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  switch (c) {
    case '*':
      return 0xA;
    case '#':
      return 0xB;
    case 'a':
    case 'A':
      return 0xC;
    case 'b':
    case 'B':
      return 0xD;
    case 'c':
    case 'C':
      return 0xE;
    default:
      return -1;
  }
}

bool IsDialable(const std::string& digits) {
  if (digits.empty()) return false;
  for (char c : digits)
    if (DigitNibble(c) < 0) return false;
  return true;
}

Bytes SemiOctets(const std::string& digits) {
  Bytes out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int lo = DigitNibble(digits[i]);
    int hi = i + 1 < digits.size() ? DigitNibble(digits[i + 1]) : 0xF;
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

// Reads `count` semi-octet digits; false when a digit is the fill 0xF.
bool ReadDigits(const uint8_t* p, int count, std::string* out) {
  out->clear();
  for (int i = 0; i < count; ++i) {
    int nib = (i % 2 == 0) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4);
    if (nib == 0xF) return false;
    out->push_back(kDigitChars[nib]);
  }
  return true;
}

// A TP address at b[pos]: length in semi-octets, type, value. Advances pos.
bool ReadTpAddress(const Bytes& b, size_t* pos, Address* out, std::string* error, const char* what) {
  if (*pos + 2 > b.size()) {
    *error = std::string(what) + ": PDU ends before the address";
    return false;
  }
  int len = b[*pos];
  int toa = b[*pos + 1];
  size_t octets = (static_cast<size_t>(len) + 1) / 2;
  if (*pos + 2 + octets > b.size()) {
    *error = std::string(what) + ": PDU ends inside the address digits";
    return false;
  }
  if (len > 20) {
    *error = std::string(what) + ": address longer than 20 digits";
    return false;
  }
  const uint8_t* digits = b.data() + *pos + 2;
  out->typeOfAddress = toa;
  if ((toa & 0x70) == 0x50) {  // alphanumeric: packed 7-bit text
    Bytes value(digits, digits + octets);
    out->number = CodePointsToUtf8(GsmToText(UnpackSeptets(value, len * 4 / 7)));
  } else {
    std::string number;
    if (!ReadDigits(digits, len, &number)) {
      *error = std::string(what) + ": fill semi-octet F inside the address";
      return false;
    }
    out->number = (((toa >> 4) & 7) == 1 ? "+" : "") + number;
  }
  *pos += 2 + octets;
  return true;
}

bool ReadServiceCentre(const Bytes& b, size_t* pos, std::string* out, std::string* error) {
  int len = b[0];
  if (1 + static_cast<size_t>(len) > b.size()) {
    *error = "service-centre length beyond the end of the PDU";
    return false;
  }
  out->clear();
  if (len > 1) {
    int toa = b[1];
    std::string digits;
    for (int i = 2; i <= len; ++i) {
      for (int nib : {b[i] & 0x0F, b[i] >> 4}) {
        if (nib == 0xF) break;
        digits.push_back(kDigitChars[nib]);
      }
    }
    *out = (((toa >> 4) & 7) == 1 ? "+" : "") + digits;
  }
  *pos = 1 + len;
  return true;
}

// What the user data carries after its header.
struct UserDataContent {
  Bytes header;
  UserDataHeader udh;
  Bytes septets;  // 7-bit
  Bytes octets;   // 8-bit, UCS2
  std::string text;
};

// Splits the user data into header and content and decodes the text for the
// alphabet, with the shift tables the header selects.
bool UserDataText(Alphabet alphabet, int udl, const Bytes& ud, bool hasHeader, UserDataContent* out,
                  std::string* error) {
  size_t headerOctets = 0;
  if (hasHeader) {
    if (ud.empty()) {
      *error = "user data header indicated but no user data";
      return false;
    }
    headerOctets = static_cast<size_t>(ud[0]) + 1;
    if (headerOctets > ud.size()) {
      *error = "user data header longer than the user data";
      return false;
    }
    out->header.assign(ud.begin() + 1, ud.begin() + static_cast<long>(headerOctets));
    std::string why;
    if (!ParseHeader(out->header, &out->udh, &why)) {
      *error = "user data header: " + why;
      return false;
    }
  }
  switch (alphabet) {
    case Alphabet::Gsm7: {
      Bytes septets = UnpackSeptets(ud, static_cast<size_t>(udl));
      // The header and the fill bits after it take whole septets (TS 23.040 9.2.3.24).
      size_t skip = (headerOctets * 8 + 6) / 7;
      if (skip > septets.size()) {
        *error = "user data header longer than the user data";
        return false;
      }
      out->septets.assign(septets.begin() + static_cast<long>(skip), septets.end());
      out->text = CodePointsToUtf8(GsmToTextWith(out->septets, out->udh.lockingShift, out->udh.singleShift));
      return true;
    }
    case Alphabet::Octet: {
      out->octets.assign(ud.begin() + static_cast<long>(headerOctets), ud.end());
      std::u32string latin1(out->octets.begin(), out->octets.end());
      out->text = CodePointsToUtf8(latin1);
      return true;
    }
    case Alphabet::Ucs2:
      if ((ud.size() - headerOctets) % 2 != 0) {
        *error = "UCS2 user data of an odd number of octets";
        return false;
      }
      out->octets.assign(ud.begin() + static_cast<long>(headerOctets), ud.end());
      out->text = CodePointsToUtf8(Utf16ToCodePoints(out->octets, 0));
      return true;
  }
  return false;
}

// TP-UDL and TP-UD starting at b[pos], checked against each other.
bool ReadUserData(const Bytes& b, size_t pos, int dcs, bool hasHeader, int* udl, Bytes* ud, UserDataContent* content,
                  std::string* error) {
  Alphabet alphabet;
  if (!AlphabetOf(dcs, &alphabet)) {
    *error = "unsupported data coding scheme " + ToHex(Bytes{static_cast<uint8_t>(dcs)});
    return false;
  }
  if (pos >= b.size()) {
    *error = "PDU ends before the user data length";
    return false;
  }
  *udl = b[pos];
  ud->assign(b.begin() + static_cast<long>(pos) + 1, b.end());
  size_t expected = alphabet == Alphabet::Gsm7 ? (static_cast<size_t>(*udl) * 7 + 7) / 8 : static_cast<size_t>(*udl);
  int limit = alphabet == Alphabet::Gsm7 ? 160 : 140;
  if (*udl > limit) {
    *error = "user data length " + std::to_string(*udl) + " exceeds one message";
    return false;
  }
  if (ud->size() != expected) {
    *error = "user data length " + std::to_string(*udl) + " needs " + std::to_string(expected) +
             " octets of user data, " + std::to_string(ud->size()) + " sent";
    return false;
  }
  return UserDataText(alphabet, *udl, *ud, hasHeader, content, error);
}

bool ReadTimestamp(const Bytes& b, size_t* pos, Timestamp* out, std::string* error, const char* what) {
  if (*pos + 7 > b.size()) {
    *error = std::string("PDU ends inside the ") + what;
    return false;
  }
  if (!DecodeTimestamp(b.data() + *pos, out)) {
    *error = std::string("malformed ") + what;
    return false;
  }
  *pos += 7;
  return true;
}

bool ParseHex(const std::string& hex, Bytes* b, std::string* error) {
  if (hex.empty()) {
    *error = "empty PDU";
    return false;
  }
  if (!FromHex(hex, b)) {
    *error = hex.size() % 2 ? "odd number of hex digits" : "PDU is not hexadecimal";
    return false;
  }
  return true;
}

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

}  // namespace

std::u32string Utf16ToCodePoints(const Bytes& b, size_t from) {
  std::u32string out;
  for (size_t i = from; i + 1 < b.size(); i += 2) {
    char32_t u = static_cast<char32_t>((b[i] << 8) | b[i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      char32_t lo = static_cast<char32_t>((b[i + 2] << 8) | b[i + 3]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is no character.
    out.push_back(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

// Hex and UTF-8 are the tree's common ones; the SMS coding below is the
// simulator's own.
std::string ToHex(const Bytes& bytes) { return hex::FromOctets(std::string(bytes.begin(), bytes.end())); }

bool FromHex(const std::string& hex, Bytes* out) {
  if (hex.size() % 2 != 0) return false;
  bool complete = false;
  const std::string octets = hex::ToOctets(hex, &complete);
  if (!complete) return false;
  out->assign(octets.begin(), octets.end());
  return true;
}

std::u32string Utf8ToCodePoints(const std::string& utf8) { return CodePointsFromUtf8(utf8); }

std::string CodePointsToUtf8(const std::u32string& text) { return Utf8FromCodePoints(text); }

bool TextToGsm(const std::u32string& text, Bytes* septets) {
  Bytes out;
  for (char32_t ch : text) {
    bool found = false;
    for (uint8_t code = 0; code < 128; ++code) {
      if (code != 0x1B && kGsmBasic[code] == ch) {
        out.push_back(code);
        found = true;
        break;
      }
    }
    if (!found) {
      for (const Ext& e : kGsmExtension) {
        if (e.ch == ch) {
          out.push_back(0x1B);
          out.push_back(e.code);
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  *septets = std::move(out);
  return true;
}

std::u32string GsmToText(const Bytes& septets) {
  std::u32string out;
  for (size_t i = 0; i < septets.size(); ++i) {
    uint8_t code = septets[i] & 0x7F;
    if (code == 0x1B) {
      if (i + 1 >= septets.size()) break;  // a lone escape at the end shows nothing
      uint8_t next = septets[++i] & 0x7F;
      char32_t ch = 0;
      for (const Ext& e : kGsmExtension)
        if (e.code == next) ch = e.ch;
      // An unknown extension code shows as its default-alphabet character.
      out.push_back(ch ? ch : kGsmBasic[next]);
      continue;
    }
    out.push_back(kGsmBasic[code]);
  }
  return out;
}

const char32_t* LockingTable(int id) {
  const NationalTables* t = FindLanguage(id);
  return t && t->locking ? t->locking : nullptr;
}

const char32_t* SingleShiftTable(int id) {
  const NationalTables* t = FindLanguage(id);
  return t ? t->single : nullptr;
}

const char* LanguageName(int id) {
  const NationalTables* t = FindLanguage(id);
  return t ? t->name : "";
}

std::u32string GsmToTextWith(const Bytes& septets, int lockingId, int singleId) {
  const char32_t* lock = LockingTable(lockingId);
  const char32_t* single = SingleShiftTable(singleId);
  if (!lock) lock = LockingTable(0);
  if (!single) single = SingleShiftTable(0);
  std::u32string out;
  for (size_t i = 0; i < septets.size(); ++i) {
    uint8_t code = septets[i] & 0x7F;
    if (code != 0x1B) {
      out.push_back(lock[code] ? lock[code] : 0xFFFD);
      continue;
    }
    if (i + 1 >= septets.size()) break;  // a lone escape at the end shows nothing
    uint8_t next = septets[++i] & 0x7F;
    if (next == 0x1B) {
      out.push_back(U' ');  // reserved for a further extension table: shown as a space
    } else if (single[next]) {
      out.push_back(single[next]);
    } else {
      out.push_back(lock[next] ? lock[next] : 0xFFFD);
    }
  }
  return out;
}

bool ParseHeader(const Bytes& header, UserDataHeader* out, std::string* error) {
  UserDataHeader h;
  size_t pos = 0;
  while (pos < header.size()) {
    if (pos + 2 > header.size()) {
      *error = "element at octet " + std::to_string(pos) + " has no length";
      return false;
    }
    HeaderElement e;
    e.iei = header[pos];
    size_t len = header[pos + 1];
    if (pos + 2 + len > header.size()) {
      *error = "element " + ToHex(Bytes{static_cast<uint8_t>(e.iei)}) + " runs past the header";
      return false;
    }
    e.data.assign(header.begin() + static_cast<long>(pos + 2), header.begin() + static_cast<long>(pos + 2 + len));
    pos += 2 + len;
    const std::string name = "element " + ToHex(Bytes{static_cast<uint8_t>(e.iei)});
    if (e.iei == 0x00 || e.iei == 0x08) {
      size_t want = e.iei == 0x00 ? 3 : 4;
      if (len != want) {
        *error = name + " (concatenation) needs " + std::to_string(want) + " octets, has " + std::to_string(len);
        return false;
      }
      if (h.concatenated) {
        *error = "two concatenation elements";
        return false;
      }
      h.concatenated = true;
      h.reference16 = e.iei == 0x08;
      h.reference = h.reference16 ? (e.data[0] << 8) | e.data[1] : e.data[0];
      h.total = e.data[want - 2];
      h.sequence = e.data[want - 1];
      if (h.total == 0 || h.sequence == 0 || h.sequence > h.total) {
        *error = "concatenation part " + std::to_string(h.sequence) + " of " + std::to_string(h.total);
        return false;
      }
    } else if (e.iei == 0x24 || e.iei == 0x25) {
      if (len != 1) {
        *error = name + " (national language shift) needs 1 octet, has " + std::to_string(len);
        return false;
      }
      (e.iei == 0x24 ? h.singleShift : h.lockingShift) = e.data[0];
    }
    h.elements.push_back(std::move(e));
  }
  *out = std::move(h);
  return true;
}

Bytes ConcatenationHeader(int reference, int total, int sequence, bool reference16) {
  if (reference16)
    return Bytes{0x06,
                 0x08,
                 0x04,
                 static_cast<uint8_t>((reference >> 8) & 0xFF),
                 static_cast<uint8_t>(reference & 0xFF),
                 static_cast<uint8_t>(total),
                 static_cast<uint8_t>(sequence)};
  return Bytes{0x05,
               0x00,
               0x03,
               static_cast<uint8_t>(reference & 0xFF),
               static_cast<uint8_t>(total),
               static_cast<uint8_t>(sequence)};
}

Bytes PackSeptets(const Bytes& septets, int fillBits) {
  size_t bits = static_cast<size_t>(fillBits) + septets.size() * 7;
  Bytes out((bits + 7) / 8, 0);
  size_t bit = static_cast<size_t>(fillBits);
  for (uint8_t s : septets) {
    for (int k = 0; k < 7; ++k, ++bit)
      if (s & (1 << k)) out[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
  }
  return out;
}

Bytes UnpackSeptets(const Bytes& octets, size_t count, int fillBits) {
  Bytes out;
  size_t bit = static_cast<size_t>(fillBits);
  for (size_t n = 0; n < count && bit + 7 <= octets.size() * 8; ++n) {
    uint8_t s = 0;
    for (int k = 0; k < 7; ++k, ++bit)
      if (octets[bit / 8] & (1 << (bit % 8))) s |= static_cast<uint8_t>(1 << k);
    out.push_back(s);
  }
  return out;
}

Bytes EncodeAddress(const std::string& number) {
  bool international = !number.empty() && number[0] == '+';
  std::string digits = international ? number.substr(1) : number;
  if (!digits.empty() && !IsDialable(digits)) {
    // Alphanumeric originator (TS 23.040 9.1.2.5, type of number 101).
    Bytes septets;
    if (!TextToGsm(Utf8ToCodePoints(number), &septets)) septets.assign(number.size(), 0x3F);
    if (septets.size() > 11) septets.resize(11);
    Bytes packed = PackSeptets(septets);
    Bytes out{static_cast<uint8_t>((septets.size() * 7 + 3) / 4), 0xD0};
    Append(&out, packed);
    return out;
  }
  Bytes out{static_cast<uint8_t>(digits.size()), static_cast<uint8_t>(international ? 0x91 : 0x81)};
  Append(&out, SemiOctets(digits));
  return out;
}

Bytes EncodeServiceCentre(const std::string& number) {
  if (number.empty() || number == "+") return Bytes{0};
  bool international = number[0] == '+';
  std::string digits = international ? number.substr(1) : number;
  Bytes value = SemiOctets(digits);
  Bytes out{static_cast<uint8_t>(value.size() + 1), static_cast<uint8_t>(international ? 0x91 : 0x81)};
  Append(&out, value);
  return out;
}

Timestamp LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  Timestamp t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec > 59 ? 59 : local.tm_sec;
  t.zoneQuarters = static_cast<int>(local.tm_gmtoff / (15 * 60));
  return t;
}

Bytes EncodeTimestamp(const Timestamp& t) {
  int q = t.zoneQuarters < 0 ? -t.zoneQuarters : t.zoneQuarters;
  // Time zone: quarters of an hour in swapped BCD, sign in bit 3 (TS 23.040 9.2.3.11).
  uint8_t zone = static_cast<uint8_t>(Bcd(q % 80) | (t.zoneQuarters < 0 ? 0x08 : 0x00));
  return Bytes{Bcd(t.year % 100), Bcd(t.month), Bcd(t.day), Bcd(t.hour), Bcd(t.minute), Bcd(t.second), zone};
}

bool DecodeTimestamp(const uint8_t* seven, Timestamp* out) {
  int v[6];
  for (int i = 0; i < 6; ++i) {
    int tens = seven[i] & 0x0F, units = seven[i] >> 4;
    if (tens > 9 || units > 9) return false;
    v[i] = tens * 10 + units;
  }
  int zoneTens = seven[6] & 0x07, zoneUnits = seven[6] >> 4;
  if (zoneUnits > 9) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > kDays[v[1] - 1] || v[3] > 23 || v[4] > 59 || v[5] > 59) return false;
  out->year = 2000 + v[0];
  out->month = v[1];
  out->day = v[2];
  out->hour = v[3];
  out->minute = v[4];
  out->second = v[5];
  int q = zoneTens * 10 + zoneUnits;
  out->zoneQuarters = (seven[6] & 0x08) ? -q : q;
  return true;
}

bool AlphabetOf(int dcs, Alphabet* out) {
  if ((dcs & 0x80) == 0) {         // general data coding (00xx) and automatic deletion (01xx) groups
    if (dcs & 0x20) return false;  // compressed
    switch ((dcs >> 2) & 3) {
      case 0:
        *out = Alphabet::Gsm7;
        return true;
      case 1:
        *out = Alphabet::Octet;
        return true;
      case 2:
        *out = Alphabet::Ucs2;
        return true;
      default:
        return false;
    }
  }
  switch (dcs & 0xF0) {
    case 0xC0:
    case 0xD0:
      *out = Alphabet::Gsm7;
      return true;  // message waiting, discard/store
    case 0xE0:
      *out = Alphabet::Ucs2;
      return true;  // message waiting, UCS2
    case 0xF0:
      *out = (dcs & 0x04) ? Alphabet::Octet : Alphabet::Gsm7;
      return true;
    default:
      return false;  // 1000..1011 reserved
  }
}

bool DecodeSubmit(const std::string& hex, int announcedLength, Submit* out, std::string* error) {
  Bytes b;
  if (!ParseHex(hex, &b, error)) return false;
  Submit s;
  size_t pos = 0;
  if (!ReadServiceCentre(b, &pos, &s.serviceCentre, error)) return false;
  int tpduLength = static_cast<int>(b.size() - pos);
  if (announcedLength >= 0 && tpduLength != announcedLength) {
    *error = "length mismatch: announced " + std::to_string(announcedLength) + ", sent " + std::to_string(tpduLength);
    return false;
  }
  if (pos + 2 > b.size()) {
    *error = "PDU ends before the message reference";
    return false;
  }
  s.firstOctet = b[pos++];
  if ((s.firstOctet & 0x03) != 0x01) {
    *error = "first octet " + ToHex(Bytes{static_cast<uint8_t>(s.firstOctet)}) + " is not an SMS-SUBMIT";
    return false;
  }
  s.messageReference = b[pos++];
  if (!ReadTpAddress(b, &pos, &s.destination, error, "destination")) return false;
  if (s.destination.number.empty() || s.destination.number == "+") {
    *error = "destination: empty address";
    return false;
  }
  if ((s.destination.typeOfAddress & 0x70) == 0x50) {
    *error = "destination: alphanumeric address cannot be sent to";
    return false;
  }
  if (pos + 2 > b.size()) {
    *error = "PDU ends before the data coding scheme";
    return false;
  }
  s.protocolIdentifier = b[pos++];
  s.dcs = b[pos++];
  s.validityFormat = (s.firstOctet >> 3) & 3;
  size_t vpOctets = s.validityFormat == 0 ? 0 : s.validityFormat == 2 ? 1 : 7;
  if (pos + vpOctets > b.size()) {
    *error = "PDU ends inside the validity period";
    return false;
  }
  s.validity.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + vpOctets));
  if (s.validityFormat == 3) {
    Timestamp t;
    if (!DecodeTimestamp(s.validity.data(), &t)) {
      *error = "malformed absolute validity period";
      return false;
    }
  }
  pos += vpOctets;
  UserDataContent content;
  if (!ReadUserData(b, pos, s.dcs, s.hasHeader(), &s.userDataLength, &s.userData, &content, error)) return false;
  s.header = std::move(content.header);
  s.udh = std::move(content.udh);
  s.septets = std::move(content.septets);
  s.octets = std::move(content.octets);
  s.text = std::move(content.text);
  *out = std::move(s);
  return true;
}

bool MakeTextDeliver(const std::string& serviceCentre, const std::string& from, const std::string& utf8Text,
                     const Timestamp& scts, Deliver* out) {
  Deliver d;
  d.serviceCentre = serviceCentre;
  d.originator.number = from;
  d.serviceCentreTime = scts;
  std::u32string text = Utf8ToCodePoints(utf8Text);
  Bytes septets;
  if (TextToGsm(text, &septets)) {
    if (septets.size() > 160) return false;
    d.dcs = 0x00;
    d.userDataLength = static_cast<int>(septets.size());
    d.userData = PackSeptets(septets);
  } else {
    Bytes ud;
    for (char32_t cp : text) {
      if (cp >= 0x10000) {
        char32_t v = cp - 0x10000;
        for (char32_t unit : {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)}) {
          ud.push_back(static_cast<uint8_t>(unit >> 8));
          ud.push_back(static_cast<uint8_t>(unit & 0xFF));
        }
      } else {
        ud.push_back(static_cast<uint8_t>(cp >> 8));
        ud.push_back(static_cast<uint8_t>(cp & 0xFF));
      }
    }
    if (ud.size() > 140) return false;
    d.dcs = 0x08;
    d.userDataLength = static_cast<int>(ud.size());
    d.userData = std::move(ud);
  }
  d.text = utf8Text;
  *out = std::move(d);
  return true;
}

std::string EncodeDeliver(const Deliver& d) {
  Bytes b = EncodeServiceCentre(d.serviceCentre);
  b.push_back(static_cast<uint8_t>(d.firstOctet));
  Append(&b, EncodeAddress(d.originator.number));
  b.push_back(static_cast<uint8_t>(d.protocolIdentifier));
  b.push_back(static_cast<uint8_t>(d.dcs));
  Append(&b, EncodeTimestamp(d.serviceCentreTime));
  b.push_back(static_cast<uint8_t>(d.userDataLength));
  Append(&b, d.userData);
  return ToHex(b);
}

bool DecodeDeliver(const std::string& hex, Deliver* out, std::string* error) {
  Bytes b;
  if (!ParseHex(hex, &b, error)) return false;
  Deliver d;
  size_t pos = 0;
  if (!ReadServiceCentre(b, &pos, &d.serviceCentre, error)) return false;
  if (pos >= b.size()) {
    *error = "PDU ends before the first octet";
    return false;
  }
  d.firstOctet = b[pos++];
  if ((d.firstOctet & 0x03) != 0x00) {
    *error = "not an SMS-DELIVER";
    return false;
  }
  if (!ReadTpAddress(b, &pos, &d.originator, error, "originator")) return false;
  if (pos + 2 > b.size()) {
    *error = "PDU ends before the data coding scheme";
    return false;
  }
  d.protocolIdentifier = b[pos++];
  d.dcs = b[pos++];
  if (!ReadTimestamp(b, &pos, &d.serviceCentreTime, error, "service-centre time stamp")) return false;
  UserDataContent content;
  if (!ReadUserData(b, pos, d.dcs, (d.firstOctet & 0x40) != 0, &d.userDataLength, &d.userData, &content, error))
    return false;
  d.udh = std::move(content.udh);
  d.text = std::move(content.text);
  *out = std::move(d);
  return true;
}

namespace {

void AppendUtf16(char32_t cp, Bytes* out) {
  auto unit = [out](char32_t u) {
    out->push_back(static_cast<uint8_t>(u >> 8));
    out->push_back(static_cast<uint8_t>(u & 0xFF));
  };
  if (cp >= 0x10000) {
    char32_t v = cp - 0x10000;
    unit(0xD800 + (v >> 10));
    unit(0xDC00 + (v & 0x3FF));
  } else {
    unit(cp);
  }
}

}  // namespace

bool MakeLongDeliver(const std::string& serviceCentre, const std::string& from, const std::string& utf8Text,
                     const Timestamp& scts, const LongMessageOptions& options, std::vector<Deliver>* parts) {
  std::u32string text = Utf8ToCodePoints(utf8Text);
  // Each character's code units: septets (escape included) or UTF-16 octets.
  std::vector<Bytes> units;
  Bytes all;
  bool gsm = !options.ucs2 && TextToGsm(text, &all);
  for (char32_t ch : text) {
    Bytes u;
    if (gsm)
      TextToGsm(std::u32string(1, ch), &u);
    else
      AppendUtf16(ch, &u);
    units.push_back(std::move(u));
  }
  const size_t unitSize = gsm ? 1 : 2;  // septets or octets per unit
  size_t total = 0;
  for (const Bytes& u : units) total += u.size() / unitSize;
  const size_t single = gsm ? 160 : 70;
  const size_t headerOctets = options.reference16 ? 7 : 6;
  const size_t perPart = gsm ? (140 * 8 - headerOctets * 8) / 7 : (140 - headerOctets) / 2;

  std::vector<Bytes> chunks(1);
  if (total > single) {
    size_t used = 0;
    for (const Bytes& u : units) {
      size_t n = u.size() / unitSize;
      if (used + n > perPart) {
        chunks.emplace_back();
        used = 0;
      }
      chunks.back().insert(chunks.back().end(), u.begin(), u.end());
      used += n;
    }
  } else {
    for (const Bytes& u : units) chunks[0].insert(chunks[0].end(), u.begin(), u.end());
  }
  if (chunks.size() > 255) return false;

  std::vector<Deliver> out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    Deliver d;
    d.serviceCentre = serviceCentre;
    d.originator.number = from;
    d.serviceCentreTime = scts;
    d.dcs = gsm ? 0x00 : 0x08;
    Bytes header;
    if (chunks.size() > 1) {
      header = ConcatenationHeader(options.reference, static_cast<int>(chunks.size()), static_cast<int>(i + 1),
                                   options.reference16);
      d.firstOctet |= 0x40;  // TP-UDHI
    }
    if (gsm) {
      size_t headerBits = header.size() * 8;
      int fill = static_cast<int>((7 - headerBits % 7) % 7);
      d.userData = header;
      Append(&d.userData, PackSeptets(chunks[i], fill));
      d.userDataLength = static_cast<int>((headerBits + static_cast<size_t>(fill)) / 7 + chunks[i].size());
    } else {
      d.userData = header;
      Append(&d.userData, chunks[i]);
      d.userDataLength = static_cast<int>(d.userData.size());
    }
    out.push_back(std::move(d));
  }
  *parts = std::move(out);
  return true;
}

std::string EncodeStatusReport(const StatusReport& r) {
  Bytes b = EncodeServiceCentre(r.serviceCentre);
  b.push_back(static_cast<uint8_t>(r.firstOctet));
  b.push_back(static_cast<uint8_t>(r.messageReference));
  Append(&b, EncodeAddress(r.recipient.number));
  Append(&b, EncodeTimestamp(r.serviceCentreTime));
  Append(&b, EncodeTimestamp(r.dischargeTime));
  b.push_back(static_cast<uint8_t>(r.status));
  return ToHex(b);
}

bool DecodeStatusReport(const std::string& hex, StatusReport* out, std::string* error) {
  Bytes b;
  if (!ParseHex(hex, &b, error)) return false;
  StatusReport r;
  size_t pos = 0;
  if (!ReadServiceCentre(b, &pos, &r.serviceCentre, error)) return false;
  if (pos + 2 > b.size()) {
    *error = "PDU ends before the message reference";
    return false;
  }
  r.firstOctet = b[pos++];
  if ((r.firstOctet & 0x03) != 0x02) {
    *error = "not an SMS-STATUS-REPORT";
    return false;
  }
  r.messageReference = b[pos++];
  if (!ReadTpAddress(b, &pos, &r.recipient, error, "recipient")) return false;
  if (!ReadTimestamp(b, &pos, &r.serviceCentreTime, error, "service-centre time stamp")) return false;
  if (!ReadTimestamp(b, &pos, &r.dischargeTime, error, "discharge time")) return false;
  if (pos >= b.size()) {
    *error = "PDU ends before the status";
    return false;
  }
  r.status = b[pos++];
  *out = std::move(r);
  return true;
}

int TpduLength(const std::string& hex) {
  Bytes b;
  if (hex.empty() || !FromHex(hex, &b)) return -1;
  int n = static_cast<int>(b.size()) - 1 - b[0];
  return n < 0 ? -1 : n;
}

}  // namespace vela::sim::pdu
