#!/bin/sh
# Prints something, then exits with the status given, or dies of the signal given.
echo "some output"
case "$1" in
  signal) kill -TERM $$ ;;
  *) exit "$1" ;;
esac
