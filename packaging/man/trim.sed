# The help's own NAME, USAGE and VERSION blocks repeat the page's NAME and SYNOPSIS: drop them,
# from the first up to the COMMANDS block.
/^\.SS "NAME:"$/,/^\.SS "COMMANDS:"$/{
  /^\.SS "COMMANDS:"$/!d
}
