// Starts `nura dap` for every debug session of type "nura". The tool comes from the
// configuration's `nuraPath`, else the `nura.path` setting, else `nura` on PATH.
'use strict';
const vscode = require('vscode');

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory('nura', {
      createDebugAdapterDescriptor(session) {
        const configured = vscode.workspace.getConfiguration('nura').get('path') || 'nura';
        const tool = session.configuration.nuraPath || configured;
        return new vscode.DebugAdapterExecutable(tool, ['dap']);
      },
    }),
  );
}

function deactivate() {}

module.exports = { activate, deactivate };
