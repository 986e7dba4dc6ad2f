# Prints, as deb822 stanzas, the entries of the machine's apt sources that carry Debian's main
# component for release `from` (its base, -updates and -security suites), with the suites
# renamed to release `to`. Reads deb822 files, or one-line files when oneline=1; Signed-By is
# kept as written (a path or an inline key).
function flush(   n, i, s, out) {
  if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^(no|false|0)$/ && uris != "" &&
      (" " components " ") ~ /[ \t]main[ \t]/) {
    n = split(suites, s, /[ \t]+/)
    out = ""
    for (i = 1; i <= n; i++) {
      if (s[i] == from || s[i] == from "-updates" || s[i] == from "-security") {
        out = out (out == "" ? "" : " ") to substr(s[i], length(from) + 1)
      }
    }
    if (out != "") {
      print "Types: deb"
      print "URIs: " uris
      print "Suites: " out
      print "Components: main"
      print "Architectures: amd64"
      if (signed != "") print "Signed-By:" signed
      print ""
    }
  }
  types = uris = suites = components = signed = enabled = field = ""
}
oneline {
  sub(/#.*/, "")
  if ($1 != "deb") next
  types = "deb"
  i = 2
  if ($2 ~ /^\[/) {
    opts = ""
    for (; i <= NF; i++) {
      opts = opts " " $i
      if ($i ~ /\]$/) break
    }
    i++
    gsub(/[\[\]]/, "", opts)
    n = split(opts, o, /[ \t]+/)
    for (j = 1; j <= n; j++) {
      if (o[j] ~ /^signed-by=/) signed = " " substr(o[j], 11)
    }
  }
  uris = $i
  suites = $(i + 1)
  for (j = i + 2; j <= NF; j++) components = components " " $j
  flush()
  next
}
/^#/ { next }
/^[ \t]*$/ { flush(); next }
/^[ \t]/ { if (field == "signed-by") signed = signed "\n" $0; next }
{
  field = tolower($0)
  sub(/:.*/, "", field)
  value = $0
  sub(/^[^:]*:[ \t]*/, "", value)
  if (field == "types") types = value
  else if (field == "uris") uris = value
  else if (field == "suites") suites = value
  else if (field == "components") components = value
  else if (field == "enabled") enabled = tolower(value)
  else if (field == "signed-by") signed = (value == "" ? "" : " " value)
}
END { flush() }
