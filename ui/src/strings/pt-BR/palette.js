// The command palette, the shortcuts sheet and the help sheet, Brazilian Portuguese.
export default {
  palette: "Paleta de comandos",
  typeCommand: "Digite um comando",
  close: "Fechar",
  noMatch: "Nenhum comando corresponde.",
  footer: "Paleta de comandos · Busca local no app",
  escToClose: "Esc para fechar",
  shortcutsTitle: "Atalhos de teclado",
  or: " ou ",
  help: "Ajuda",
  version: "Versão",
  notAvailable: "Não disponível",
  whatsNew: "Novidades",
  commands: {
    "new-chat": [
      "Novo chat",
      "Comece uma conversa vazia",
    ],
    "go-today": [
      "Ir para Hoje",
      "O que precisa de você hoje",
    ],
    "go-chat": [
      "Ir para Chat",
      "Conversas",
    ],
    "go-models": [
      "Ir para Modelos",
      "Biblioteca e downloads",
    ],
    "go-network": [
      "Ir para Rede",
      "O que saiu deste dispositivo e quando o Tolvar pergunta",
    ],
    "go-assistants": [
      "Ir para Assistentes",
      "Instruções e padrões",
    ],
    "go-memory": [
      "Ir para Memória",
      "O que o Tolvar lembra",
    ],
    "go-settings": [
      "Ir para Configurações",
      "Aparência, atalhos, privacidade",
    ],
    export: [
      "Exportar sua memória",
      "Salve tudo o que o Tolvar lembra em uma pasta",
      "backup cópia de segurança",
    ],
    recovery: [
      "Recuperação e verificação de início",
      "O que o Tolvar encontrou ao iniciar",
    ],
    webhooks: [
      "Webhooks",
      "Avise outro programa quando algo acontecer aqui",
      "retorno de chamada",
    ],
    "tool-servers": [
      "Servidores de ferramentas",
      "Ferramentas que um chat pode usar, de servidores que você adiciona",
      "MCP",
    ],
    "theme-system": [
      "Tema: seguir o sistema",
      "Aparência",
    ],
    "theme-light": [
      "Tema: claro",
      "Aparência",
    ],
    "theme-dark": [
      "Tema: escuro",
      "Aparência",
    ],
    shortcuts: [
      "Atalhos de teclado",
      "Todos os atalhos",
    ],
    help: [
      "Ajuda e novidades",
      "Guias, a versão e as mudanças recentes",
    ],
    about: [
      "Sobre o Tolvar",
      "A versão, as licenças e o que esta versão não faz",
      "MCP servidores de ferramentas",
    ],
    feedback: [
      "Enviar feedback",
      "Conte o que deu errado ou o que você mudaria",
    ],
  },
  bindings: {
    "New chat": "Novo chat",
    "Command palette": "Paleta de comandos",
    "Keyboard shortcuts": "Atalhos de teclado",
    Settings: "Configurações",
    Chat: "Chat",
    Models: "Modelos",
    Assistants: "Assistentes",
    Memory: "Memória",
    "Read the newest answer aloud": "Ler em voz alta a resposta mais recente",
    "Stop generating": "Parar de gerar",
    "Edit your last message": "Editar sua última mensagem",
    "Quit Tolvar": "Sair do Tolvar",
  },
  howtos: [
    {
      id: "get-model",
      title: "Obter um modelo",
      steps: "Abra Modelos, escolha o modelo recomendado e baixe-o. O Tolvar pergunta antes de o download começar.",
    },
    {
      id: "answer-asks",
      title: "Responder ao que o Tolvar pergunta",
      steps: "O Tolvar pergunta antes de qualquer coisa ir para a internet. Suas respostas e cada conexão aparecem na página Rede.",
    },
    {
      id: "save-memory",
      title: "Salvar uma memória",
      steps: "Abra Memória, escolha Lembrar, digite um fato e clique em Salvar no cartão. Nada é salvo até você clicar em Salvar.",
    },
    {
      id: "ask-sources",
      title: "Perguntar e ver as fontes",
      steps: "No Chat, faça uma pergunta. Uma resposta que usou suas memórias as cita abaixo.",
    },
    {
      id: "palette",
      title: "Encontrar qualquer comando",
      steps: "Pressione ⌘K (Ctrl+K) para abrir a paleta de comandos. ⌘/ (Ctrl+/) lista todos os atalhos.",
    },
  ],
};
