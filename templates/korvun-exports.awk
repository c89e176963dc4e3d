# The one reader of korvun's export lines, for every CI recipe: what korvun printed is
# accepted, and what each credential's value is, is decided here alone. Run with
# LC_ALL=C, so that every byte is a character. The GitHub Action runs this file;
# scripts/generate-recipes.sh copies it into the GitLab template and the Terraform
# wrapper, which write it to a file of their own to run it.
#
# Settings, from the environment (as awk -v would read backslashes as escapes):
#   form         "github": the credentials go to the runner (below); "shell": they
#                are printed for the recipe's shell to evaluate
#   requested    the names asked for, comma-separated (empty fields are skipped)
#   delimiter    (github) the line that ends each value in the runner's NAME<<DELIMITER form
#   env_file     (github) $GITHUB_ENV, or empty when the credentials go to the step output only
#   output_file  (github) $GITHUB_OUTPUT
#
# Each line of korvun's output is "export NAME=WORD", WORD printed as korvun prints it:
# bare characters ([A-Za-z0-9@%+=:,./_-], at least one) only, or the value in single
# quotes with each of its own quotes written '\'' (a quoted value may span lines).
# Anything else fails before anything is written: the reason goes to standard error,
# naming no value, in the words of the form's recipes, and the exit status is 1. (A
# last line without its line break, which awk reads as any other, is refused by the
# caller.) Only the names asked for are kept: others that korvun passed on from the
# service are dropped and only their names are shown. Once everything is read and
# every name asked for is there, the kept values are handed on, each name once, with
# the last value korvun printed for it, as in a shell.
#
# "shell": standard error says each dropped name as it is read, and standard output
# is, only when everything is read, "export NAME='VALUE'" for each kept name, each
# "'" of the value written '\'': what the recipe evaluates.
#
# "github": each kept value is masked (::add-mask:: on standard output: the whole
# value, each of its lines, as the runner masks line by line, and its form inside the
# JSON), and only then written: to env_file as NAME<<DELIMITER, and all of them to
# output_file as the output "credentials", one JSON object. The dropped names are
# named in one ::warning.
#
# A value is kept as its lines, and every text is built by gsub and printed piece by
# piece: appending to a string copies it, which would make a long value cost time by the
# square of its length. The shell's form, which BusyBox's awk runs on images whose
# awk it is, calls no gsub: BusyBox's takes time by the square of its replacements.
# Nothing here is particular to one awk: it runs in BusyBox's, mawk and gawk alike.

BEGIN {
  form = ENVIRON["form"]
  if (form != "shell") {  # the shell's form reads no other setting of its environment
    delimiter = ENVIRON["delimiter"]
    env_file = ENVIRON["env_file"]
    output_file = ENVIRON["output_file"]
  }
  count = split(ENVIRON["requested"], fields, ",")
  for (i = 1; i <= count; i++) {
    if (fields[i] != "") wanted[++wanted_count] = fields[i]
  }
  for (i = 1; i <= wanted_count; i++) is_wanted[wanted[i]] = 1
  name = ""      # the credential being read
  quoted = 0     # 1 while its quoted value goes on to the next line
  # Why korvun's output is refused, in the words of each form's recipes; %s is the
  # credential's name.
  if (form == "shell") {
    refusal["line"] = "korvun printed a line other than an export of a credential"
    refusal["open"] = "korvun printed an export whose value has no closing quote"
    refusal["word"] = "korvun printed an export of %s whose value is not one shell word"
  } else {
    refusal["line"] = "korvun printed a line that is not \"export NAME=VALUE\""
    refusal["open"] = "korvun's value of %s has no closing quote"
    refusal["word"] = "korvun's value of %s is not a word korvun prints"
  }
}

quoted { quoted_text($0); next }
/^export [A-Za-z_][A-Za-z0-9_]*=/ { export_line($0); next }
{ refuse("line") }

END {
  if (failed) exit 1
  if (quoted) refuse("open")
  for (i = 1; i <= wanted_count; i++) {
    if (!(wanted[i] in line_count)) fail("korvun returned no " wanted[i])
  }
  if (form == "shell") {
    for (i = 1; i <= kept; i++) print_export(names[i])
    exit 0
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

function refuse(kind) {
  fail(sprintf(refusal[kind], name))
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
  } else if (form == "shell") {
    print "korvun returned " name ", which KORVUN_CREDENTIAL_NAMES does not name: dropped" > "/dev/stderr"
  } else {
    dropped[++dropped_count] = name
  }
  if (word ~ /^'/) {
    quoted = 1
    quoted_text(substr(word, 2))
  } else if (word ~ /^[A-Za-z0-9@%+=:,.\/_-]+$/) {
    add_line(word)
  } else {
    refuse("word")
  }
}

# A line of a quoted value: its own quotes come as '\'' only, and a single quote at the
# end closes the value.
function quoted_text(text,   body) {
  if (quotes_paired(text)) {
    add_line(text)
    return
  }
  body = substr(text, 1, length(text) - 1)
  if (substr(text, length(text)) != "'" || !quotes_paired(body)) refuse("word")
  add_line(body)
  quoted = 0
}

# Whether every single quote in text is part of a '\''. One match, not a gsub: BusyBox's
# awk takes time by the square of the number of replacements.
function quotes_paired(text) {
  return text ~ /^([^']|'\\'')*$/
}

function unquote(text) {
  gsub(/'\\''/, "'", text)
  return text
}

# A line of a value as korvun printed it, each "'" of the value written '\''. The
# shell's form keeps it so, to print it again; the runner's keeps the value's own line.
function add_line(text,   n) {
  if (!(name in is_wanted)) return
  if (form != "shell") {
    text = unquote(text)
    if (index(text, delimiter)) fail("the value of " name " holds the delimiter " delimiter)
  }
  n = ++line_count[name]
  lines[name, n] = text
  if (n > 1 || index(text, "\r")) multi_line[name] = 1
  if (text ~ /[^ \t\v\f\r]/) visible[name] = 1
  if (n > 1 || text ~ /[\\"\001-\037\177]/) json_differs[name] = 1
}

# --- the shell's form -------------------------------------------------------------

# "export NAME='VALUE'", each "'" of the value written '\'', as korvun printed it.
function print_export(n,   i) {
  printf "export %s='", n
  for (i = 1; i <= line_count[n]; i++) printf "%s%s", (i > 1 ? "\n" : ""), lines[n, i]
  printf "'\n"
}

# --- masking and writing for the runner ------------------------------------------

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
