#!/usr/bin/env bash
# tolvane-mkimage and tolvane-simdev on files they cannot use: each ends with a message naming
# the file and the reason and a non-zero status, never with an abort.
# usage: tools_e2e.sh BUILD_DIR CASE
set -euo pipefail

build=$1
case_name=$2
simdev=$build/tools/tolvane-simdev
mkimage=$build/tools/tolvane-mkimage
fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)

# shellcheck source=tests/support/e2e_common.sh
source "$(dirname "$0")/../support/e2e_common.sh"
e2e_begin tools
cd "$work"

# Runs a tool; sets $status and keeps its output in out.txt and err.txt.
run() {
    set +e
    timeout 60 "$@" >out.txt 2>err.txt
    status=$?
    set -e
}

# The status and a piece of the message on standard error (none when empty) that the last
# run() gave.
expect() {
    local name=$1 want_status=$2 want_message=$3
    [[ $status == "$want_status" ]] || fail "$name: exit status $status, wanted $want_status ($(cat err.txt))"
    if [[ -z $want_message ]]; then
        [[ ! -s err.txt ]] || fail "$name: wanted nothing on standard error, got '$(cat err.txt)'"
    else
        grep -qF -- "$want_message" err.txt || fail "$name: wanted '$want_message' on standard error, got '$(cat err.txt)'"
    fi
}

case $case_name in
mkimage_info)
    "$mkimage" image -o image.bin random:5000:1 random:300:2
    "$mkimage" container -o container.bin 1=image.bin any=image.bin
    head -c 2000 image.bin >truncated.bin
    "$mkimage" container -o broken-section.bin 1=image.bin 2=truncated.bin
    head -c 3000 container.bin >cut-container.bin
    head -c 3000 /dev/urandom | tr 'Q' 'q' >random.bin  # never the tag of either format
    cat image.bin random.bin >garbage-after.bin
    { cat image.bin; head -c 100 random.bin; } >short-garbage-after.bin
    : >empty.bin
    mkdir folder
    mkfifo fifo.bin  # no writer: a read would wait for ever
    # file | status | on standard error
    cases=(
        "image.bin|0|"
        "container.bin|0|"
        "folder|1|cannot read folder: Is a directory"
        "missing.bin|1|cannot read missing.bin: No such file or directory"
        "/dev/zero|1|cannot read /dev/zero: not a regular file"
        "fifo.bin|1|cannot read fifo.bin: not a regular file"
        "random.bin|1|random.bin: not a QNUPG container and not an image: no region header at offset 0"
        "truncated.bin|1|truncated.bin: region 0 data at offset 256 (5000 bytes) runs past the end of the file (size 2000)"
        "garbage-after.bin|1|garbage-after.bin: no region header at offset 5812 (region 2)"
        "short-garbage-after.bin|1|region 2 header at offset 5812 runs past the end of the file (size 5912)"
        "empty.bin|1|empty.bin: the file is empty"
        "broken-section.bin|1|broken-section.bin: section 1: region 0 data at offset 6100 (5000 bytes) runs past the end of the section"
        "cut-container.bin|1|cut-container.bin: container declares 11656 bytes but the file has 3000"
    )
    for entry in "${cases[@]}"; do
        IFS='|' read -r file want_status want_message <<<"$entry"
        run "$mkimage" info "$file"
        expect "info $file" "$want_status" "$want_message"
    done
    # A valid file is described: the container's sections and their regions.
    run "$mkimage" info container.bin
    grep -q '^  section 1: variant 0xFF, 5812 bytes$' out.txt || fail "info container.bin: $(cat out.txt)"
    [[ $(grep -c '^    region 1 "region 1" at 0x08002000, 300 bytes$' out.txt) == 2 ]] || fail "info container.bin: $(cat out.txt)"
    ;;
mkimage_output)
    mkdir folder
    echo data >data.raw
    # arguments | on standard error
    cases=(
        "image -o /nonexistent-dir/x.bin random:1K|cannot write /nonexistent-dir/x.bin: No such file or directory"
        "container -o /nonexistent-dir/x.bin 1=data.raw|cannot write /nonexistent-dir/x.bin: No such file or directory"
        "image -o folder random:1K|cannot write folder: Is a directory"
        "image -o x.bin folder|cannot read folder: Is a directory"
        "container -o x.bin 1=missing.raw|cannot read missing.raw: No such file or directory"
        "image -o x.bin random:1G|random:1G: wanted random:SIZE[:SEED] of at most 256M"
    )
    for entry in "${cases[@]}"; do
        IFS='|' read -r arguments want_message <<<"$entry"
        read -ra words <<<"$arguments"
        run "$mkimage" "${words[@]}"
        expect "$arguments" 1 "$want_message"
    done
    # A link planted at OUT is replaced by the new file, never written through; a dangling
    # one too, rather than a file made where it points.
    "$mkimage" image -o image.bin random:1K:1 >/dev/null
    echo "someone's file" >victim
    for command in "image|random:1K:1" "container|1=image.bin"; do
        IFS='|' read -r verb input <<<"$command"
        ln -sfn victim "$verb-linked.bin"
        ln -sfn "nowhere-$verb" "$verb-dangling.bin"
        for out in "$verb-linked.bin" "$verb-dangling.bin"; do
            run "$mkimage" "$verb" -o "$out" "$input"
            expect "$verb -o $out" 0 ""
            [[ -f $out && ! -L $out ]] || fail "$verb -o $out: not a file of its own"
            run "$mkimage" info "$out"
            expect "info $out" 0 ""
        done
        [[ $(cat victim) == "someone's file" ]] || fail "$verb -o wrote through a link: $(head -c 40 victim)"
        [[ ! -e nowhere-$verb ]] || fail "$verb -o made a file where a dangling link points"
    done
    ls ./*.new-* >/dev/null 2>&1 && fail "a temporary file was left"
    # A stream is still written into: standard output (to a pipe, and to a file the shell
    # opened), a pipe of the caller's own, /dev/null.
    [[ $("$mkimage" image -o /dev/stdout random:1K:1 | cmp - image.bin && echo same) == same ]] ||
        fail "image -o /dev/stdout into a pipe"
    "$mkimage" image -o /dev/stdout random:1K:1 >redirected.bin
    cmp redirected.bin image.bin || fail "image -o /dev/stdout into a file"
    mkfifo stream
    cat stream >from-fifo.bin &
    "$mkimage" image -o stream random:1K:1
    wait $!
    cmp from-fifo.bin image.bin || fail "image -o into a FIFO"
    "$mkimage" image -o /dev/null random:1K:1 || fail "image -o /dev/null"
    ;;
mkimage_regions)
    # One update sends at most five regions: more are refused, or with the option written and
    # warned of.
    five="random:1K:1 random:1K:2 random:1K:3 random:1K:4 random:1K:5"
    six="$five random:1K:6"
    sentence="the image has 6 regions; one update can send at most five"
    # command and options | OUT | status | on standard error (OUT is written when the status is 0)
    cases=(
        "image|five.bin|0||$five"
        "image|six.bin|1|tolvane-mkimage: $sentence (--allow-more-regions writes it anyway)|$six"
        "image --allow-more-regions|six-allowed.bin|0|tolvane-mkimage: warning: $sentence|$six"
        "container|five-package.bin|0||1=five.bin any=five.bin"
        "container|six-package.bin|0|tolvane-mkimage: warning: six-allowed.bin: $sentence|1=five.bin 2=six-allowed.bin"
    )
    for entry in "${cases[@]}"; do
        IFS='|' read -r command out want_status want_message inputs <<<"$entry"
        read -ra words <<<"$command -o $out $inputs"
        run "$mkimage" "${words[@]}"
        expect "${words[*]}" "$want_status" "$want_message"
        if [[ $want_status == 0 ]]; then
            [[ -s $out ]] || fail "${words[*]}: $out not written"
        else
            [[ ! -e $out ]] || fail "${words[*]}: $out left behind"
        fi
    done
    # file | on standard error (a valid file: status 0) | whether it has five regions somewhere
    # (which can go, but only without a resend)
    cases=(
        "five.bin||yes"
        "five-package.bin||yes"
        "six-allowed.bin|tolvane-mkimage: warning: six-allowed.bin: $sentence|no"
        "six-package.bin|tolvane-mkimage: warning: six-package.bin: section 1: $sentence|yes"
    )
    for entry in "${cases[@]}"; do
        IFS='|' read -r file want_message has_five <<<"$entry"
        run "$mkimage" info "$file"
        expect "info $file" 0 "$want_message"
        grep -q 'region 4 "region 4"' out.txt || fail "info $file: $(cat out.txt)"
        resend_note="five regions leave no room for a resend"
        if [[ $has_five == yes ]]; then
            grep -q "$resend_note" out.txt || fail "info $file says nothing of the resend: $(cat out.txt)"
        else
            ! grep -q "$resend_note" out.txt || fail "info $file: a note for five regions: $(cat out.txt)"
        fi
    done
    ;;
signing_files)
    # keygen and sign never write through a link planted where their files go; a signature
    # that is a FIFO is refused at once; a broken private key file never shows its secret.
    keys=$fixtures/signing
    echo "someone's file" >victim
    ln -s victim planted.pub
    run "$mkimage" keygen --name "link test" -o planted
    expect "keygen over a linked .pub" 1 "will not replace planted.pub"
    ln -s nowhere dangling.pub
    run "$mkimage" keygen --name "link test" -o dangling
    expect "keygen over a dangling .pub" 1 "will not replace dangling.pub"
    [[ ! -e planted.key && ! -e dangling.key ]] || fail "keygen left a private key behind a refusal"
    ln -s victim linked.key
    run "$mkimage" keygen --name "link test" -o linked
    expect "keygen over a linked .key" 1 "cannot create linked.key: File exists"
    [[ ! -e linked.pub ]] || fail "keygen left a public key behind a refusal"
    "$mkimage" image -o fw.bin random:2K:1 >/dev/null
    ln -s victim fw.bin.sig
    run "$mkimage" sign --key "$keys/tolvane-development.key" --version 1.0 fw.bin
    expect "sign over a linked .sig" 0 ""
    [[ $(cat victim) == "someone's file" ]] || fail "a link was written through: $(cat victim)"
    [[ -f fw.bin.sig && ! -L fw.bin.sig ]] || fail "fw.bin.sig is not a file of its own"
    run "$mkimage" verify --trust-key "$keys/tolvane-development.pub" fw.bin
    expect "verify after signing over a link" 0 ""
    ls fw.bin.sig.new-* >/dev/null 2>&1 && fail "sign left its temporary file"
    cp fw.bin piped.bin
    mkfifo piped.bin.sig
    run "$mkimage" verify --trust-key "$keys/tolvane-development.pub" piped.bin
    expect "verify with a FIFO as its .sig" 1 "cannot read the signature piped.bin.sig: it is not a regular file"
    secret=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
    sed "s/^p256-private: .*/p256-privat: $secret/" "$keys/tolvane-development.key" >mistyped.key
    run "$mkimage" sign --key mistyped.key fw.bin
    expect "sign with a mistyped key field" 1 "cannot use the private key mistyped.key: line"
    ! grep -q "0123456789" err.txt || fail "the private key's content was shown: $(cat err.txt)"
    ;;
simdev_files)
    mkdir folder
    run "$simdev" --expect folder
    expect "--expect folder" 1 "cannot read folder: Is a directory"
    # The dump is written at exit, after the device has run: the statistics still come out.
    "$simdev" --dump /nonexistent-dir/flash.dump >out.txt 2>err.txt &
    sim_pid=$!
    for _ in $(seq 1 200); do
        grep -q '^PORT ' out.txt && break
        sleep 0.02
    done
    kill -TERM "$sim_pid"
    set +e
    wait "$sim_pid"
    status=$?
    set -e
    expect "--dump /nonexistent-dir/flash.dump" 1 "cannot write /nonexistent-dir/flash.dump: No such file or directory"
    grep -q '^STATS ' out.txt || fail "no statistics: $(cat out.txt)"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "PASS $case_name"
