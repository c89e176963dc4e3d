# Reads korvun's export lines and hands the credentials asked for to the runner; run by
# korvun-action.sh with LC_ALL=C, so that every byte is a character.
#
# Settings, from the environment (as awk -v would read backslashes as escapes):
#   requested    the names asked for, comma-separated (empty fields are skipped)
#   delimiter    the line that ends each value in the runner's NAME<<DELIMITER form
#   env_file     $GITHUB_ENV, or empty when the credentials go to the step output only
#   output_file  $GITHUB_OUTPUT
#
# Each line of korvun's output is "export NAME=WORD", WORD printed as korvun prints it:
# bare characters ([A-Za-z0-9@%+=:,./_-]) only, or the value in single quotes with each
# of its own quotes written '\'' (a quoted value may span lines). Anything else fails
# before anything is written: the reason goes to standard error, naming no value, and
# the exit status is 1. (A last line without its line break, which awk reads as any
# other, is refused by the caller.)
#
# Only the names asked for are kept: others that korvun passed on from the service are
# dropped and only their names are shown. Once everything is read and every name
# asked for is there, each kept value is masked (::add-mask:: on standard output: the
# whole value, each of its lines, as the runner masks line by line, and its form inside
# the JSON), and only then written: to env_file as NAME<<DELIMITER, and all of them to
# output_file as the output "credentials", one JSON object.
#
# A value is kept as its lines, and every text is built by gsub and printed piece by
# piece: appending to a string copies it, which would make a long value cost time by the
# square of its length.

BEGIN {
  delimiter = ENVIRON["delimiter"]
  env_file = ENVIRON["env_file"]
  output_file = ENVIRON["output_file"]
  count = split(ENVIRON["requested"], fields, ",")
  for (i = 1; i <= count; i++) {
    if (fields[i] != "") wanted[++wanted_count] = fields[i]
  }
  for (i = 1; i <= wanted_count; i++) is_wanted[wanted[i]] = 1
  name = ""      # the credential being read
  quoted = 0     # 1 while its quoted value goes on to the next line
}

quoted { quoted_text($0); next }
/^export [A-Za-z_][A-Za-z0-9_]*=/ { export_line($0); next }
{ fail("korvun printed a line that is not \"export NAME=VALUE\"") }

END {
  if (failed) exit 1
  if (quoted) fail("korvun's value of " name " has no closing quote")
  for (i = 1; i <= wanted_count; i++) {
    if (!(wanted[i] in line_count)) fail("korvun returned no " wanted[i])
  }
  if (dropped_count) {
    printf "::warning title=korvun action::korvun returned credentials not asked for, dropped:"
    for (i = 1; i <= dropped_count; i++) printf " %s", dropped[i]
    printf "\n"
  }
  for (i = 1; i <= kept; i++) mask(names[i])
  fflush()  # every mask reaches the runner before any value is written
  if (env_file != "") {
    for (i = 1; i <= kept; i++) write_value(env_file, names[i])
    close(env_file)
  }
  write_json(output_file)
  close(output_file)
  printf "korvun: %d credential(s) masked:", kept
  for (i = 1; i <= kept; i++) printf " %s", names[i]
  printf "\n"
}

function fail(reason) {
  print reason > "/dev/stderr"
  failed = 1
  exit 1
}

# --- reading ----------------------------------------------------------------------

function export_line(line,   equals, word) {
  equals = index(line, "=")
  name = substr(line, 8, equals - 8)
  word = substr(line, equals + 1)
  if (name in is_wanted) {
    if (!(name in line_count)) names[++kept] = name
    line_count[name] = 0  # a name printed again holds its last value, as in a shell
    multi_line[name] = 0
  } else {
    dropped[++dropped_count] = name
  }
  if (word ~ /^'/) {
    quoted = 1
    quoted_text(substr(word, 2))
  } else if (word ~ /^[A-Za-z0-9@%+=:,.\/_-]*$/) {
    add_line(word)
  } else {
    fail("korvun's value of " name " is not a word korvun prints")
  }
}

# A line of a quoted value: its own quotes come as '\'' only, and a single quote at the
# end closes the value.
function quoted_text(text,   body) {
  if (quotes_paired(text)) {
    add_line(unquote(text))
    return
  }
  body = substr(text, 1, length(text) - 1)
  if (substr(text, length(text)) != "'" || !quotes_paired(body)) {
    fail("korvun's value of " name " is not a word korvun prints")
  }
  add_line(unquote(body))
  quoted = 0
}

# Whether every single quote in text is part of a '\''.
function quotes_paired(text) {
  gsub(/'\\''/, "", text)
  return index(text, "'") == 0
}

function unquote(text) {
  gsub(/'\\''/, "'", text)
  return text
}

function add_line(text,   n) {
  if (!(name in is_wanted)) return
  if (index(text, delimiter)) fail("the value of " name " holds the delimiter " delimiter)
  n = ++line_count[name]
  lines[name, n] = text
  if (n > 1 || index(text, "\r")) multi_line[name] = 1
  if (text ~ /[^ \t\v\f\r]/) visible[name] = 1
  if (n > 1 || text ~ /[\\"\001-\037\177]/) json_differs[name] = 1
}

# --- masking and writing ----------------------------------------------------------

# The data of a workflow command for one line: "%" and CR escaped as the runner reads
# them (a value's line breaks are written %0A between its lines).
function command_data(text) {
  gsub(/%/, "%25", text)
  gsub(/\r/, "%0D", text)
  return text
}

# Masks of the value, of each of its lines (broken at CR and LF) and of its JSON form.
# The runner refuses a blank mask, so none is given.
function mask(n,   i, count, parts, k) {
  if (visible[n]) {
    printf "::add-mask::"
    for (i = 1; i <= line_count[n]; i++) {
      printf "%s%s", (i > 1 ? "%0A" : ""), command_data(lines[n, i])
    }
    printf "\n"
  }
  if (multi_line[n]) {
    for (i = 1; i <= line_count[n]; i++) {
      count = split(lines[n, i], parts, "\r")
      for (k = 1; k <= count; k++) {
        if (parts[k] ~ /[^ \t\v\f]/) printf "::add-mask::%s\n", command_data(parts[k])
      }
    }
  }
  if (json_differs[n]) {
    printf "::add-mask::"
    for (i = 1; i <= line_count[n]; i++) {
      printf "%s%s", (i > 1 ? "\\n" : ""), command_data(json_text(lines[n, i]))
    }
    printf "\n"
  }
}

# One line of a value (no LF) as the inside of a JSON string. A backslash goes into
# gsub's replacement only as "\\\\&" (a backslash, then what matched), which every awk
# reads alike; the escaped character is then replaced by its letter.
function json_text(text,   code, char) {
  gsub(/\\/, "&&", text)
  gsub(/"/, "\\\\&", text)
  text = escape_as(text, "\t", "t")
  text = escape_as(text, "\r", "r")
  if (text ~ /[\001-\037\177]/) {
    for (code = 1; code < 128; code = (code == 31 ? 127 : code + 1)) {
      char = sprintf("%c", code)
      if (index(text, char)) text = escape_as(text, char, sprintf("u%04x", code))
    }
  }
  return text
}

# text with each char (a control character) written as a backslash and then escape.
function escape_as(text, char, escape) {
  gsub(char, "\\\\&", text)
  gsub(char, escape, text)
  return text
}

function write_value(file, n,   i) {
  printf "%s<<%s\n", n, delimiter >> file
  for (i = 1; i <= line_count[n]; i++) printf "%s\n", lines[n, i] >> file
  printf "%s\n", delimiter >> file
}

function write_json(file,   i, k) {
  printf "credentials<<%s\n{", delimiter >> file
  for (i = 1; i <= kept; i++) {
    printf "%s\"%s\":\"", (i > 1 ? "," : ""), names[i] >> file
    for (k = 1; k <= line_count[names[i]]; k++) {
      printf "%s%s", (k > 1 ? "\\n" : ""), json_text(lines[names[i], k]) >> file
    }
    printf "\"" >> file
  }
  printf "}\n%s\n", delimiter >> file
}
