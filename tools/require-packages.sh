# require_packages PATH_OR_COMMAND:PACKAGE ...
# Installs the Debian packages whose file or command is missing (as root,
# with apt-get); fails naming them when it cannot.
require_packages() {
    local missing=() item probe package
    for item in "$@"; do
        probe=${item%%:*}
        package=${item#*:}
        if [[ $probe == /* ]]; then
            [ -e "$probe" ] && continue
        else
            command -v "$probe" >/dev/null 2>&1 && continue
        fi
        missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "Installing missing packages: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        if apt-get -o DPkg::Lock::Timeout=300 update -qq &&
            apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}"; then
            return 0
        fi
    fi
    echo "error: cannot install the Debian packages ${missing[*]}; install them as root (apt-get install ${missing[*]}) and run again" >&2
    exit 1
}

# require_set SET...: require_packages for every line of tools/debian-packages
# in one of the sets named (release, test).
require_set() {
    local list set probe package wanted items=()
    list=$(dirname "${BASH_SOURCE[0]}")/debian-packages
    while read -r set probe package; do
        [[ -z $set || $set == \#* ]] && continue
        for wanted in "$@"; do
            [ "$set" = "$wanted" ] && items+=("$probe:$package")
        done
    done <"$list"
    [ ${#items[@]} -gt 0 ] || { echo "error: no package of the set $* in $list" >&2; exit 1; }
    require_packages "${items[@]}"
}
