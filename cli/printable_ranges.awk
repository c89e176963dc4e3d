# Reads UnicodeData.txt and writes to the file named by `out` the printable
# code points as C++ initializers "{0xFIRST, 0xLAST},", one inclusive range a
# line, ascending, adjacent ranges merged. Printable: general category L*, M*,
# N*, P* or S*, or U+0020.
#
# Usage: awk -v out=FILE -f printable_ranges.awk UnicodeData.txt

function hexValue(text,    i, value) {
  value = 0
  text = toupper(text)
  for (i = 1; i <= length(text); i++)
    value = value * 16 + index("0123456789ABCDEF", substr(text, i, 1)) - 1
  return value
}

function emit() {
  if (open)
    printf "{0x%04X, 0x%04X},\n", rangeFirst, rangeLast > out
}

function add(first, last) {
  if (open && first == rangeLast + 1) {
    rangeLast = last
    return
  }
  emit()
  rangeFirst = first
  rangeLast = last
  open = 1
}

BEGIN { FS = ";" }

# Large blocks are listed as a "<Name, First>" line followed by a
# "<Name, Last>" line; both carry the block's category.
$2 ~ /, First>$/ { blockFirst = hexValue($1); next }

$3 ~ /^[LMNPS]/ || $1 == "0020" {
  codePoint = hexValue($1)
  add($2 ~ /, Last>$/ ? blockFirst : codePoint, codePoint)
}

END { emit() }
