#!/usr/bin/env bash
# The checks ansible-core ships, on the collection, offline. `ansible-test sanity` builds a virtual
# environment with pip for seven of its tests (ansible-doc, import, pep8, pylint,
# runtime-metadata, validate-modules, yamllint); six of those are run here directly on Debian's
# tools with ansible-test's own settings, the others through ansible-test itself. `import` runs
# the plugins in a virtual environment pip fills from the network, so it cannot run here.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
collection="$root/ansible/ansible_collections/quillmark/sqlserver"
sanity=/usr/lib/python3/dist-packages/ansible_test/_util/controller/sanity
python=/usr/bin/python3
export ANSIBLE_COLLECTIONS_PATH="$root/ansible" PYTHONPATH=/usr/lib/python3/dist-packages
work="$(mktemp -d)"
export ANSIBLE_HOME="$work/home"
trap 'rm -rf "$work" "$collection/tests/output"' EXIT
cd "$collection"
version=$("$python" -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["version"])' galaxy.yml)

offline=(action-plugin-docs changelog compile empty-init future-import-boilerplate ignores
         line-endings metaclass-boilerplate no-assert no-basestring no-dict-iteritems
         no-dict-iterkeys no-dict-itervalues no-get-exception no-illegal-filenames
         no-main-display no-smart-quotes no-unicode-literals pslint replace-urlopen shebang
         shellcheck symlinks use-argspec-type-path use-compat-six)
args=()
for t in "${offline[@]}"; do args+=(--test "$t"); done
echo "== ansible-test sanity: ${offline[*]}"
ansible-test sanity --python 3.11 "${args[@]}"

modules=(plugins/modules/*.py)
plugins=("${modules[@]}" plugins/action/*.py plugins/plugin_utils/*.py)
echo "== pep8 (pycodestyle)"
"$python" -m pycodestyle --max-line-length 160 \
    --ignore "$(paste -sd, "$sanity/pep8/current-ignore.txt")" "${plugins[@]}"
echo "== pylint"
"$python" -m pylint --rcfile "$sanity/pylint/config/collection.cfg" --score n "${plugins[@]}"
echo "== yamllint"
out="$("$python" "$sanity/yamllint/yamllinter.py" "${modules[@]}" galaxy.yml meta/runtime.yml \
       roles/*/*/*.yml)"
echo "$out"
"$python" -c 'import json, sys; sys.exit(1 if json.loads(sys.argv[1])["messages"] else 0)' "$out"
echo "== runtime-metadata"
out="$("$python" "$sanity/code-smell/runtime-metadata.py" meta/runtime.yml)"
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "== validate-modules"
"$python" "$sanity/validate-modules/validate.py" --arg-spec \
    --collection ansible_collections/quillmark/sqlserver --collection-version "$version" \
    --plugin-type module "${modules[@]}"
echo "== ansible-doc"
for m in "${modules[@]}"; do
    name="quillmark.sqlserver.$(basename "$m" .py)"
    ansible-doc "$name" > /dev/null
    ansible-doc --json "$name" | "$python" -c 'import json, sys; d = json.load(sys.stdin); sys.exit(0 if all(v.get("doc") for v in d.values()) else 1)'
done
ansible-doc -t role quillmark.sqlserver.fleet_patch > /dev/null
echo "== the repository's root and the examples, on their own ansible.cfg"
(
    cd "$root"
    unset ANSIBLE_COLLECTIONS_PATH ANSIBLE_CONFIG
    ansible-doc quillmark.sqlserver.patch_database > /dev/null
    cd ansible/examples
    printf 'example-only\n' > "$work/vault-password"
    ansible-playbook -i inventory.yml patch-fleet.yml --syntax-check \
        --vault-password-file "$work/vault-password" > /dev/null
    # The example vault defines the variable the inventory names.
    ansible -i inventory.yml store-0001 -m ansible.builtin.debug -a var=quillmark_password \
        --vault-password-file "$work/vault-password" | grep '"replace-with-the-deploy-password"' > /dev/null
)
echo "== ansible-galaxy collection build"
ansible-galaxy collection build --output-path "$work" . > /dev/null
echo "all checks passed"
