// The test web application of the quillarend shell. It offers every function
// the shell calls in a page and reports what happens to it:
//   - scenario: /ctl/cenario.js in the program's directory may set fields of
//     `cenario` (acoes, nomes, icones: the tray lists; terminar: the answer of
//     quillarend_terminateOnClose);
//   - commands: /ctl/cmd.txt is polled every 200 ms; whenever its text
//     changes, everything after its first line is run as script (the first
//     line is a sequence number that makes each command new); the note
//     "vigiando" tells that the first poll is done, and with it the skipping
//     of a command left over from before the page loaded;
//   - notes: nota(text) sends GET /alpha/note?<text>, which the test plug-in
//     "testalpha" appends to its log.
var cenario = {
  acoes: "_SHOW\tnota('entrada')\tseparador\t_QUIT",
  nomes: "<b>Mostrar\tEntrada\t-\tSair",
  icones: "icone.png",
  terminar: true
};
var variaveis = {};
var popup = null;

function nota(texto) {
  var pedido = new XMLHttpRequest();
  pedido.open('GET', '/alpha/note?' + encodeURIComponent(texto), true);
  pedido.send();
}

function quillarend_getTrayActions() { return cenario.acoes; }
function quillarend_getTrayActionNames() { return cenario.nomes; }
function quillarend_getTrayActionIcons() { return cenario.icones; }
function quillarend_terminateOnClose() {
  nota('terminateOnClose');
  return cenario.terminar;
}
function quillarend_setFile(caminho) { nota('arquivo ' + caminho); }
function quillarend_fileSaveTitle(nome) { return 'Salvar ' + nome; }
function quillarend_fileSaveFilter(nome) { return ''; }
function setVar(nome, valor) {
  variaveis[nome] = valor;
  nota('setVar ' + nome + '=' + valor);
}
function trans(texto) { return texto; }

function abrirPopup(nome) {
  popup = window.open('popup.html', nome, 'width=320,height=200,left=40,top=40');
}
function fecharPopup() {
  if (popup) popup.close();
}
// (Not named "status": a global function of that name would hide window.status.)
function estado(texto) { window.status = texto; }

var ultimoComando = null;
function vigiar() {
  var pedido = new XMLHttpRequest();
  pedido.open('GET', '/ctl/cmd.txt?' + new Date().getTime(), true);
  pedido.onreadystatechange = function () {
    if (pedido.readyState != 4) return;
    var primeiraVolta = ultimoComando === null;
    if (pedido.status == 200 && pedido.responseText != ultimoComando) {
      var primeiro = ultimoComando === null;
      ultimoComando = pedido.responseText;
      // A command already there when the page loads is old: it is skipped.
      if (!primeiro) {
        var texto = ultimoComando.substring(ultimoComando.indexOf('\n') + 1);
        try { eval(texto); } catch (erro) { nota('erro ' + erro); }
      }
    } else if (ultimoComando === null) {
      ultimoComando = '';
    }
    // Every command given from now on runs: a test waits for this note before its first.
    if (primeiraVolta) nota('vigiando');
    setTimeout(vigiar, 200);
  };
  pedido.send();
}

function iniciar() {
  nota('carregada ' + document.title);
  vigiar();
}
