// Reads the scopes of a script with a real parser: the names it puts into the one global scope that the page's
// classic scripts share, and the names it uses without declaring them (those of other scripts or the browser's).

import { parse } from 'acorn';

class Scope {
  constructor(parent, isFunction) {
    this.parent = parent;
    this.isFunction = isFunction;
    this.names = new Set();
  }

  functionScope() {
    let s = this;
    while (!s.isFunction) s = s.parent;
    return s;
  }

  has(name) {
    for (let s = this; s; s = s.parent) if (s.names.has(name)) return true;
    return false;
  }
}

const SKIP_KEYS = new Set(['type', 'start', 'end', 'loc', 'range']);
const isFunction = (n) => n.type === 'FunctionDeclaration' || n.type === 'FunctionExpression'
  || n.type === 'ArrowFunctionExpression';
const lineOf = (source, pos) => source.slice(0, pos).split('\n').length;

function children(node) {
  const out = [];
  for (const key of Object.keys(node)) {
    if (SKIP_KEYS.has(key)) continue;
    const v = node[key];
    if (Array.isArray(v)) {
      for (const c of v) if (c && typeof c.type === 'string') out.push(c);
    } else if (v && typeof v.type === 'string') {
      out.push(v);
    }
  }
  return out;
}

function patternNames(pattern, out = []) {
  if (!pattern) return out;
  switch (pattern.type) {
    case 'Identifier': out.push(pattern); break;
    case 'ObjectPattern':
      for (const p of pattern.properties) patternNames(p.type === 'RestElement' ? p.argument : p.value, out);
      break;
    case 'ArrayPattern': for (const e of pattern.elements) patternNames(e, out); break;
    case 'RestElement': patternNames(pattern.argument, out); break;
    case 'AssignmentPattern': patternNames(pattern.left, out); break;
    default: break;
  }
  return out;
}

// Reads one classic script. Returns:
// - `globals`: the names the script puts into the shared global scope, each {name, how, line}: declared at the
//   top level ("top-level"), assigned to a member of window or globalThis, or handed to Object.assign(window, …)
//   ("window"), or assigned without any declaration in reach ("undeclared");
// - `free`: every name read or written that no scope of the script declares, with whether it is ever written;
// - `sloppy`: the lines of the functions that do not run in strict mode.
export function readScopes(source) {
  const ast = parse(source, { ecmaVersion: 'latest', sourceType: 'script' });
  const globals = [];
  const free = new Map();
  const program = new Scope(null, true);
  program.strict = hasStrictDirective(ast.body);
  const sloppy = [];

  const declare = (scope, id) => {
    scope.names.add(id.name);
    if (scope === program) globals.push({ name: id.name, how: 'top-level', line: lineOf(source, id.start) });
  };

  const use = (id, scope, write) => {
    if (scope.has(id.name)) return;
    const seen = free.get(id.name) || { written: false };
    seen.written = seen.written || write;
    free.set(id.name, seen);
    if (write) globals.push({ name: id.name, how: 'undeclared', line: lineOf(source, id.start) });
  };

  const isGlobalObject = (n, scope) => n.type === 'Identifier' && (n.name === 'window' || n.name === 'globalThis')
    && !scope.has(n.name);

  const exportsOf = (node, scope) => {
    if (node.type === 'AssignmentExpression' && node.left.type === 'MemberExpression' && !node.left.computed
      && isGlobalObject(node.left.object, scope)) {
      globals.push({ name: node.left.property.name, how: 'window', line: lineOf(source, node.start) });
    }
    if (node.type === 'CallExpression' && node.callee.type === 'MemberExpression'
      && node.callee.object.type === 'Identifier' && node.callee.object.name === 'Object'
      && node.callee.property.name === 'assign' && node.arguments.length >= 2
      && isGlobalObject(node.arguments[0], scope)) {
      for (const arg of node.arguments.slice(1)) {
        if (arg.type !== 'ObjectExpression') continue;
        for (const p of arg.properties) {
          if (p.type === 'Property' && !p.computed && p.key.type === 'Identifier') {
            globals.push({ name: p.key.name, how: 'window', line: lineOf(source, p.start) });
          }
        }
      }
    }
  };

  // `var` reaches the whole function; nested functions keep their own.
  const hoistVars = (node, fscope) => {
    for (const c of children(node)) {
      if (isFunction(c) || c.type === 'ClassBody') continue;
      if (c.type === 'VariableDeclaration' && c.kind === 'var') {
        for (const d of c.declarations) for (const id of patternNames(d.id)) declare(fscope, id);
      }
      hoistVars(c, fscope);
    }
  };

  const hoistLexical = (statements, scope) => {
    for (const decl of statements) {
      if (decl.type === 'VariableDeclaration' && decl.kind !== 'var') {
        for (const d of decl.declarations) for (const id of patternNames(d.id)) declare(scope, id);
      } else if ((decl.type === 'FunctionDeclaration' || decl.type === 'ClassDeclaration') && decl.id) {
        declare(scope, decl.id);
      }
    }
  };

  const target = (pattern, scope) => {
    switch (pattern.type) {
      case 'Identifier': use(pattern, scope, true); break;
      case 'MemberExpression': visit(pattern, scope); break;
      case 'ObjectPattern':
        for (const p of pattern.properties) {
          if (p.type === 'RestElement') target(p.argument, scope);
          else {
            if (p.computed) visit(p.key, scope);
            target(p.value, scope);
          }
        }
        break;
      case 'ArrayPattern': for (const e of pattern.elements) if (e) target(e, scope); break;
      case 'RestElement': target(pattern.argument, scope); break;
      case 'AssignmentPattern': target(pattern.left, scope); visit(pattern.right, scope); break;
      default: visit(pattern, scope);
    }
  };

  // The default values and computed keys inside a declared pattern are ordinary expressions.
  const patternExpressions = (pattern, scope) => {
    if (!pattern) return;
    switch (pattern.type) {
      case 'ObjectPattern':
        for (const p of pattern.properties) {
          if (p.type === 'RestElement') patternExpressions(p.argument, scope);
          else {
            if (p.computed) visit(p.key, scope);
            patternExpressions(p.value, scope);
          }
        }
        break;
      case 'ArrayPattern': for (const e of pattern.elements) patternExpressions(e, scope); break;
      case 'RestElement': patternExpressions(pattern.argument, scope); break;
      case 'AssignmentPattern': patternExpressions(pattern.left, scope); visit(pattern.right, scope); break;
      default: break;
    }
  };

  const block = (statements, scope) => {
    hoistLexical(statements, scope);
    for (const s of statements) visit(s, scope);
  };

  const fn = (node, scope) => {
    const strict = scope.functionScope().strict
      || (node.body.type === 'BlockStatement' && hasStrictDirective(node.body.body));
    if (!strict) sloppy.push(lineOf(source, node.start));
    let outer = scope;
    if (node.type === 'FunctionExpression' && node.id) {
      outer = new Scope(scope, false);
      outer.names.add(node.id.name);
    }
    const inner = new Scope(outer, true);
    inner.strict = strict;
    if (node.type !== 'ArrowFunctionExpression') inner.names.add('arguments');
    for (const p of node.params) for (const id of patternNames(p)) inner.names.add(id.name);
    for (const p of node.params) patternExpressions(p, inner);
    if (node.body.type === 'BlockStatement') {
      hoistVars(node.body, inner);
      block(node.body.body, inner);
    } else {
      visit(node.body, inner);
    }
  };

  function visit(node, scope) {
    if (!node) return;
    switch (node.type) {
      case 'Program':
        hoistVars(node, program);
        block(node.body, program);
        return;
      case 'FunctionDeclaration':
      case 'FunctionExpression':
      case 'ArrowFunctionExpression':
        fn(node, scope);
        return;
      case 'ClassDeclaration':
      case 'ClassExpression': {
        // A class body is strict code wherever the class stands.
        const inner = new Scope(scope, true);
        inner.strict = true;
        if (node.type === 'ClassExpression' && node.id) inner.names.add(node.id.name);
        visit(node.superClass, inner);
        for (const m of node.body.body) {
          if (m.computed) visit(m.key, inner);
          if (m.type === 'StaticBlock') {
            const s = new Scope(inner, true);
            s.strict = true;
            hoistVars(m, s);
            block(m.body, s);
          } else {
            visit(m.value, inner);
          }
        }
        return;
      }
      case 'BlockStatement':
        block(node.body, new Scope(scope, false));
        return;
      case 'StaticBlock':
        return;
      case 'ForStatement':
      case 'ForInStatement':
      case 'ForOfStatement': {
        const s = new Scope(scope, false);
        const head = node.type === 'ForStatement' ? node.init : node.left;
        if (head && head.type === 'VariableDeclaration' && head.kind !== 'var') hoistLexical([head], s);
        for (const c of children(node)) {
          if (c === node.left && c.type !== 'VariableDeclaration') target(c, s);
          else visit(c, s);
        }
        return;
      }
      case 'SwitchStatement': {
        visit(node.discriminant, scope);
        const s = new Scope(scope, false);
        hoistLexical(node.cases.flatMap((c) => c.consequent), s);
        for (const c of node.cases) {
          visit(c.test, s);
          for (const st of c.consequent) visit(st, s);
        }
        return;
      }
      case 'CatchClause': {
        const s = new Scope(scope, false);
        for (const id of patternNames(node.param)) s.names.add(id.name);
        patternExpressions(node.param, s);
        visit(node.body, s);
        return;
      }
      case 'VariableDeclarator':
        patternExpressions(node.id, scope);
        visit(node.init, scope);
        return;
      case 'Identifier':
        use(node, scope, false);
        return;
      case 'AssignmentExpression':
        exportsOf(node, scope);
        target(node.left, scope);
        visit(node.right, scope);
        return;
      case 'UpdateExpression':
        target(node.argument, scope);
        return;
      case 'CallExpression':
        exportsOf(node, scope);
        visit(node.callee, scope);
        for (const a of node.arguments) visit(a, scope);
        return;
      case 'MemberExpression':
        visit(node.object, scope);
        if (node.computed) visit(node.property, scope);
        return;
      case 'Property':
      case 'PropertyDefinition':
      case 'MethodDefinition':
        if (node.computed) visit(node.key, scope);
        visit(node.value, scope);
        return;
      case 'LabeledStatement':
        visit(node.body, scope);
        return;
      case 'BreakStatement':
      case 'ContinueStatement':
      case 'MetaProperty':
      case 'Literal':
      case 'TemplateElement':
        return;
      default:
        for (const c of children(node)) visit(c, scope);
    }
  }

  visit(ast, program);
  return { globals, free, sloppy };
}

function hasStrictDirective(body) {
  for (const s of body) {
    if (s.type !== 'ExpressionStatement' || typeof s.directive !== 'string') return false;
    if (s.directive === 'use strict') return true;
  }
  return false;
}
